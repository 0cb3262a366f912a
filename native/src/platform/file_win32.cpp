/*
 * Does the file work of the platform layer with Win32 handles: opening, reading, writing,
 * reserving and flushing regular files, and making and resolving paths. A File owns its handle,
 * gives it up when moved from and closes it at the end. Openers that may meet an existing file go
 * through regular_only(), which refuses what is not a plain file on a disk. Where Windows has no
 * counterpart, as for block copies and flushing a whole file system, the answer is
 * function_not_supported, and callers need another way.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "velmora/platform/file.h"

namespace velmora::platform {

namespace {

// Must come right after the failing call, since the next system call may replace the thread's last
// error.
std::error_code last_error_code() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

// Each call moves at most this much, since ReadFile and WriteFile take 32-bit lengths.
constexpr std::size_t kMaxIo = 1u << 30;

}  // namespace

File::~File() {
    if (native_ != kClosed) {
        CloseHandle(native_);
    }
}

File::File(File&& other) noexcept : native_(std::exchange(other.native_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (native_ != kClosed) {
            CloseHandle(native_);
        }
        native_ = std::exchange(other.native_, kClosed);
    }
    return *this;
}

// Keeps `native` when it is a file on disk (not a folder, a pipe, a console or another device); closes it
// otherwise.
File File::regular_only(Native native, std::error_code& error) {
    BY_HANDLE_FILE_INFORMATION info{};
    // The type is asked first, because a pipe or console has no file information to give. The
    // handle is closed on each way to refusal, so the caller must not use it again.
    if (GetFileType(native) != FILE_TYPE_DISK || !GetFileInformationByHandle(native, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        CloseHandle(native);
        error = std::error_code(ERROR_INVALID_FUNCTION, std::system_category());
        return File();
    }
    error.clear();
    return File(native);
}

// All three kinds of sharing are granted, so reading does not stop another program from writing,
// renaming or deleting the file. In return, the contents may change between two reads.
File File::open_for_reading(const std::filesystem::path& path, std::error_code& error) {
    HANDLE native =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (native == INVALID_HANDLE_VALUE) {
        error = last_error_code();
        return File();
    }
    return regular_only(native, error);  // a link was followed: the handle is the file it names
}

// The file must exist. Append access without the right to write data makes the system put each
// write at the end. Others may read or delete the file meanwhile, but opening it for writing
// fails.
File File::open_for_appending(const std::filesystem::path& path, std::error_code& error) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, which regular_only() then refuses.
    HANDLE native =
        CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (native == INVALID_HANDLE_VALUE) {
        error = last_error_code();
        return File();
    }
    return regular_only(native, error);
}

// CREATE_NEW fails when the name is taken, so the handle is that of a new file and needs no check
// by regular_only().
File File::create_new(const std::filesystem::path& path, std::error_code& error) {
    HANDLE native = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (native == INVALID_HANDLE_VALUE) {
        error = last_error_code();
        return File();
    }
    error.clear();
    return File(native);
}

// An existing file keeps its contents and a missing one is created empty. As write sharing is not
// granted, a second open_for_update() of the same file fails while this one is open.
File File::open_for_update(const std::filesystem::path& path, std::error_code& error) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, which regular_only() then refuses.
    HANDLE native =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (native == INVALID_HANDLE_VALUE) {
        error = last_error_code();
        return File();
    }
    return regular_only(native, error);
}

// Reads at most 1 GiB per call, so a larger buffer is not filled at once. Unlike pread(), ReadFile
// moves the handle's position even with an explicit offset, so a read() after this goes on from
// where this one ended.
std::optional<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer,
                                         std::error_code& error) {
    OVERLAPPED at{};
    // The offset goes in as two 32-bit halves: 4 GiB + 16 gives Offset 16 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    const auto wanted = static_cast<DWORD>(buffer.size() < kMaxIo ? buffer.size() : kMaxIo);
    if (!ReadFile(native_, buffer.data(), wanted, &count, &at)) {
        // With an explicit offset, a read at or past the end fails with this code. It is turned
        // into 0 bytes, the same answer as at the end in read().
        if (GetLastError() == ERROR_HANDLE_EOF) {
            error.clear();
            return 0;
        }
        error = last_error_code();
        return std::nullopt;
    }
    error.clear();
    return count;
}

bool File::write_all_at(std::uint64_t offset, std::span<const std::byte> bytes, std::error_code& error) {
    while (!bytes.empty()) {
        // Built anew each round, because the offset moves with the bytes written. A span of 3 GiB
        // takes three rounds of 1 GiB, at offset, offset + 1 GiB and offset + 2 GiB, if each call
        // writes all it is given.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD count = 0;
        const auto wanted = static_cast<DWORD>(bytes.size() < kMaxIo ? bytes.size() : kMaxIo);
        if (!WriteFile(native_, bytes.data(), wanted, &count, &at)) {
            error = last_error_code();
            return false;
        }
        bytes = bytes.subspan(count);
        offset += count;
    }
    error.clear();
    return true;
}

bool File::copy_range_from(const File& /*source*/, std::uint64_t /*source_offset*/, std::uint64_t /*offset*/,
                           std::uint64_t /*length*/, std::error_code& error) {
    // Windows clones blocks only on ReFS: the caller copies through a buffer.
    error = std::make_error_code(std::errc::function_not_supported);
    return false;
}

bool File::resize(std::uint64_t length, std::error_code& error) {
    // Sets the length directly; SetEndOfFile() would cut at the handle's position, which would
    // have to be moved first.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFileInformationByHandle(native_, FileEndOfFileInfo, &end, sizeof end)) {
        error = last_error_code();
        return false;
    }
    error.clear();
    return true;
}

namespace {

// Two queries are needed: the change time is only in the basic information, while the size, the
// volume and the file index come from the other one.
std::optional<FileStamp> stamp_of(HANDLE native, std::error_code& error) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(native, &info) ||
        !GetFileInformationByHandleEx(native, FileBasicInfo, &basic, sizeof basic)) {
        error = last_error_code();
        return std::nullopt;
    }
    error.clear();
    // Times in 100 ns steps since 1601, as nanoseconds since 1970 like the other systems'.
    constexpr std::int64_t kUnixEpoch = 116444736000000000;
    // Size and index are joined from two halves: high 1 and low 5 give 4294967301. For the times,
    // 10000000 steps after the epoch become 1000000000 ns, one second; a time before 1970 comes
    // out negative.
    return FileStamp{(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                     (basic.LastWriteTime.QuadPart - kUnixEpoch) * 100,
                     (basic.ChangeTime.QuadPart - kUnixEpoch) * 100, info.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

std::optional<FileStamp> File::stamp(std::error_code& error) const {
    return stamp_of(native_, error);
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path, std::error_code& error) {
    // Going through the opener follows links and refuses folders and devices. It also means that
    // the file must be readable: one that another program holds without sharing gives an error
    // here.
    File file = File::open_for_reading(path, error);
    if (!file.is_open()) {
        return std::nullopt;
    }
    return file.stamp(error);
}

bool File::is_open() const {
    return native_ != kClosed;
}

// Without an explicit offset, a read at the end succeeds with a count of 0, so the end needs no
// case of its own as it does in read_at().
std::optional<std::size_t> File::read(std::span<std::byte> buffer, std::error_code& error) {
    DWORD count = 0;
    const auto wanted = static_cast<DWORD>(buffer.size() < kMaxIo ? buffer.size() : kMaxIo);
    if (!ReadFile(native_, buffer.data(), wanted, &count, nullptr)) {
        error = last_error_code();
        return std::nullopt;
    }
    error.clear();
    return static_cast<std::size_t>(count);
}

bool File::write_all(std::span<const std::byte> bytes, std::error_code& error) {
    while (!bytes.empty()) {
        DWORD count = 0;
        // Clamped before the cast: a size of exactly 4 GiB would otherwise become 0 and the loop
        // would make no progress.
        const auto wanted = static_cast<DWORD>(bytes.size() < kMaxIo ? bytes.size() : kMaxIo);
        if (!WriteFile(native_, bytes.data(), wanted, &count, nullptr)) {
            error = last_error_code();
            return false;
        }
        bytes = bytes.subspan(count);
    }
    error.clear();
    return true;
}

bool File::reserve(std::uint64_t length, std::error_code& error) {
    error.clear();
    // The allocation size, not the end of the file: the file keeps the length of what was written.
    FILE_ALLOCATION_INFO allocation{};
    // The field is signed, so a length above its maximum is cut to it instead of turning negative.
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(
        std::min<std::uint64_t>(length, static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())));
    // Zero asks for nothing and must not reach the system: an allocation smaller than the file's
    // length cuts the file. For the same reason `length` has to cover what the file already holds.
    if (length > 0 &&
        !SetFileInformationByHandle(native_, FileAllocationInfo, &allocation, sizeof(allocation))) {
        const DWORD code = GetLastError();
        // Only a full disk is a failure. If the file system refuses for another reason, writing
        // goes on without a reservation.
        if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) {
            error = last_error_code();
            return false;
        }
    }
    return true;
}

void File::start_writeback(std::uint64_t /*offset*/, std::uint64_t /*length*/) {
    // No request of this kind: FlushFileBuffers() does it all.
}

// The handle needs write access: on a File from open_for_reading() the system refuses the flush.
bool File::sync(std::error_code& error) {
    if (!FlushFileBuffers(native_)) {
        error = last_error_code();
        return false;
    }
    error.clear();
    return true;
}

bool File::close(std::error_code& error) {
    if (native_ == kClosed) {
        error.clear();
        return true;
    }
    // The member is emptied first, so the destructor does not close the same handle value again,
    // even after a failure here.
    if (!CloseHandle(std::exchange(native_, kClosed))) {
        error = last_error_code();
        return false;
    }
    error.clear();
    return true;
}

std::optional<FileSystemFlusher> FileSystemFlusher::open(const std::filesystem::path& /*folder*/,
                                                         std::error_code& error) {
    // Flushing a whole volume takes a handle to the volume itself, which only an administrator may open.
    error = std::make_error_code(std::errc::function_not_supported);
    return std::nullopt;
}

// open() gives no flusher on this system, so there is no handle to close or hand on.
FileSystemFlusher::~FileSystemFlusher() = default;
FileSystemFlusher::FileSystemFlusher(FileSystemFlusher&& other) noexcept = default;
FileSystemFlusher& FileSystemFlusher::operator=(FileSystemFlusher&& other) noexcept = default;

bool FileSystemFlusher::holds(const std::filesystem::path& /*path*/) const {
    return false;
}

bool FileSystemFlusher::flush(std::error_code& error) {
    error = std::make_error_code(std::errc::function_not_supported);
    return false;
}

// Makes the missing folders from the top down by calling itself for the parent. With C:\a present,
// C:\a\b\c first fails because its path is missing, the inner call makes C:\a\b, and the second
// try makes c. Parents made before a later failure are left in place.
bool create_folders(const std::filesystem::path& folder, std::error_code& error) {
    // Looking first also settles drive roots, where creating fails with a code other than "already
    // exists".
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error.clear();
        return true;
    }
    if (CreateDirectoryW(folder.c_str(), nullptr)) {
        error.clear();
        return true;
    }
    DWORD code = GetLastError();
    const std::filesystem::path parent = folder.parent_path();
    // A root is its own parent and a plain relative name has an empty one; both end the recursion
    // here.
    if (code == ERROR_PATH_NOT_FOUND && !parent.empty() && parent != folder) {
        if (!create_folders(parent, error)) {
            return false;
        }
        if (CreateDirectoryW(folder.c_str(), nullptr)) {
            error.clear();
            return true;
        }
        // The second try's code replaces the first, so that the check below sees a folder made by
        // someone else in between.
        code = GetLastError();
    }
    // Someone else may have made it meanwhile; a file of that name stays a failure.
    const DWORD now = GetFileAttributesW(folder.c_str());
    if (code == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES &&
        (now & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error.clear();
        return true;
    }
    error = {static_cast<int>(code), std::system_category()};
    return false;
}

// True only when this call made the folder, which takes its access rights from its parent. False
// with a clear error means that the name was already taken, not necessarily by a folder.
bool create_private_folder(const std::filesystem::path& folder, std::error_code& error) {
    if (CreateDirectoryW(folder.c_str(), nullptr)) {
        error.clear();
        return true;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS) {
        error.clear();
    } else {
        error = {static_cast<int>(code), std::system_category()};
    }
    return false;
}

// Asks by name, so there is no handle to close, and a folder is not refused.
std::optional<std::uint64_t> reported_length(const std::filesystem::path& path, std::error_code& error) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        error = last_error_code();
        return std::nullopt;
    }
    error.clear();
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Gives the full path with links followed, for folders too, which FILE_FLAG_BACKUP_SEMANTICS
// allows to be opened. Nullopt has two meanings: with a clear error nothing was found at the path,
// with an error something is there but could not be resolved.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path,
                                                   std::error_code& error) {
    // No access asked for: the open succeeds even while another program holds the file without sharing.
    const HANDLE native = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (native == INVALID_HANDLE_VALUE) {
        error = last_error_code();
        // GetFileAttributesW does not follow links: a link whose target is missing still stands there.
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            error.clear();
        }
        return std::nullopt;
    }
    std::wstring resolved(MAX_PATH, L'\0');
    DWORD length = 0;
    // The first call usually fits. A path of 300 characters returns 301, the buffer grows to that,
    // and the second call returns 300, now without the NUL.
    for (int attempt = 0; attempt < 2; ++attempt) {
        length = GetFinalPathNameByHandleW(native, resolved.data(), static_cast<DWORD>(resolved.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        // A failure returns 0, which also ends the loop here and is told apart below.
        if (length < resolved.size()) {
            break;
        }
        resolved.resize(length);  // the length needed, with its terminating NUL
    }
    // Read before CloseHandle(), which may change it. The other code is for a path that grew
    // between the two calls and still does not fit.
    const DWORD code = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    CloseHandle(native);
    if (length == 0 || length >= resolved.size()) {
        error = {static_cast<int>(code), std::system_category()};
        return std::nullopt;
    }
    resolved.resize(length);
    error.clear();
    return std::filesystem::path(std::move(resolved));
}

}  // namespace velmora::platform
