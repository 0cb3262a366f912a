/*
 * Opens, reads, writes, copies and flushes regular files through POSIX descriptors, and answers
 * questions about paths. A File or a FileSystemFlusher owns its descriptor: a move leaves the
 * source without one, and the destructor closes what is still held. Openers that may meet an
 * existing file pass the descriptor through regular_only(), which turns away folders, FIFOs and
 * devices. System failures are reported through `error`, next to an empty File, nullopt or false.
 * Written bytes are sure to be on the disk only once sync() or a flusher's flush() has succeeded.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "velmora/platform/file.h"

namespace velmora::platform {

namespace {

// Call it right after the failing call: a later one, even a close(), may change errno.
std::error_code errno_code() {
    return {errno, std::system_category()};
}

}  // namespace

File::~File() {
    if (native_ != kClosed) {
        ::close(native_);
    }
}

File::File(File&& other) noexcept : native_(std::exchange(other.native_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, since overwriting the number would leak it.
        if (native_ != kClosed) {
            ::close(native_);
        }
        native_ = std::exchange(other.native_, kClosed);
    }
    return *this;
}

// Keeps `native` when it is a regular file; closes it otherwise.
File File::regular_only(int native, std::error_code& error) {
    struct stat info {};
    if (::fstat(native, &info) != 0) {
        // Taken before close(), which may set errno itself.
        error = errno_code();
        ::close(native);
        return File();
    }
    if (!S_ISREG(info.st_mode)) {
        error = std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory
                                                           : std::errc::invalid_argument);
        ::close(native);
        return File();
    }
    error.clear();
    return File(native);
}

File File::open_for_reading(const std::filesystem::path& path, std::error_code& error) {
    // Look before opening: opening some devices has effects of its own.
    struct stat info {};
    // A failed stat() is passed over, because open() then fails as well and reports the reason.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        error = std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory
                                                           : std::errc::invalid_argument);
        return File();
    }
    // Without O_NONBLOCK, a FIFO put there since would make open() wait for a writer.
    const int native = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (native < 0) {
        error = errno_code();
        return File();
    }
    // From here the descriptor belongs to regular_only(), which has closed it if the returned File
    // is empty. `native` is therefore used again only while the File is open.
    File file = regular_only(native, error);
    // Reads of a regular file never wait anyway; blocking mode keeps them simple.
    if (file.is_open() && ::fcntl(native, F_SETFL, ::fcntl(native, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = errno_code();
        // The local File closes the descriptor on the way out, after the error was taken.
        return File();
    }
    return file;
}

// The file must exist already, as there is no O_CREAT, and a link as the last part of the path is
// refused. O_APPEND moves each write to the current end, even when another process has added bytes
// since. On Linux this holds for pwrite() too, so write_all_at() on such a File would ignore its
// offset.
File File::open_for_appending(const std::filesystem::path& path, std::error_code& error) {
    const int native = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (native < 0) {
        error = errno_code();
        return File();
    }
    File file = regular_only(native, error);
    if (file.is_open() && ::fcntl(native, F_SETFL, ::fcntl(native, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = errno_code();
        return File();
    }
    return file;
}

// O_EXCL fails when the name is taken, even by a link that leads nowhere. What comes back is
// therefore a new regular file, which needs no check by regular_only().
File File::create_new(const std::filesystem::path& path, std::error_code& error) {
    const int native = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (native < 0) {
        error = errno_code();
        return File();
    }
    error.clear();
    return File(native);
}

File File::open_for_update(const std::filesystem::path& path, std::error_code& error) {
    // There is no O_TRUNC: an existing file keeps its contents and a missing one starts empty. The
    // mode 0666 is what the umask then takes bits from.
    const int native = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (native < 0) {
        error = errno_code();
        return File();
    }
    File file = regular_only(native, error);
    if (file.is_open() && ::fcntl(native, F_SETFL, ::fcntl(native, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = errno_code();
        return File();
    }
    return file;
}

// Leaves the descriptor's position alone, so it can be mixed with read(). The count may be less
// than the buffer's size, and 0 means the end of the file when the buffer is not empty. A call
// interrupted by a signal is made again.
std::optional<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer,
                                         std::error_code& error) {
    for (;;) {
        const ssize_t count = ::pread(native_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count >= 0) {
            error.clear();
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            error = errno_code();
            return std::nullopt;
        }
    }
}

// Goes on after a short write until nothing is left: if 4 of 10 bytes at offset 100 are written,
// the next round writes 6 at 104. On failure the bytes of earlier rounds stay in the file. An
// empty span succeeds without a call.
bool File::write_all_at(std::uint64_t offset, std::span<const std::byte> bytes, std::error_code& error) {
    while (!bytes.empty()) {
        const ssize_t count = ::pwrite(native_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno_code();
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(count));
        offset += static_cast<std::uint64_t>(count);
    }
    error.clear();
    return true;
}

// Lets the kernel move the bytes, without a buffer here; some file systems then share the blocks
// instead of copying them. The error function_not_supported tells the caller to copy by reading
// and writing. A failure can come after some rounds have already succeeded, so the target range
// may be partly filled.
bool File::copy_range_from(const File& source, std::uint64_t source_offset, std::uint64_t offset,
                           std::uint64_t length, std::error_code& error) {
    while (length > 0) {
        // Offsets given by pointer leave both descriptors' positions unmoved. The kernel advances
        // these two copies, and the real offsets are moved below by the count.
        auto from = static_cast<loff_t>(source_offset);
        auto to = static_cast<loff_t>(offset);
        const ssize_t count = ::copy_file_range(source.native_, &from, native_, &to, length, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Different file systems, a range or file the call does not take, an old kernel or a
            // file system without support: these say nothing bad about the data, unlike a disk
            // error, which keeps its own code.
            const bool unsupported =
                errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
            error = unsupported ? std::make_error_code(std::errc::function_not_supported) : errno_code();
            return false;
        }
        // Zero means the source ended before `length` bytes were copied. Without this case the
        // loop would never finish.
        if (count == 0) {
            error = std::make_error_code(std::errc::io_error);
            return false;
        }
        source_offset += static_cast<std::uint64_t>(count);
        offset += static_cast<std::uint64_t>(count);
        length -= static_cast<std::uint64_t>(count);
    }
    error.clear();
    return true;
}

// A shorter length drops the bytes past it; a longer one adds bytes that read as zeros. The
// descriptor's position does not move.
bool File::resize(std::uint64_t length, std::error_code& error) {
    if (::ftruncate(native_, static_cast<off_t>(length)) != 0) {
        error = errno_code();
        return false;
    }
    error.clear();
    return true;
}

namespace {

FileStamp stamp_of(const struct stat& info) {
    const auto nanoseconds = [](const timespec& time) {
        // The seconds are widened before they are multiplied, so the product is computed in 64
        // bits: 5 s and 7 ns give 5000000007.
        return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    // Device and inode tell which file it is; size and times tell whether it changed. The change
    // time also moves when a program sets the modification time back.
    return FileStamp{static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                     nanoseconds(info.st_ctim), static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<FileStamp> File::stamp(std::error_code& error) const {
    struct stat info {};
    if (::fstat(native_, &info) != 0) {
        error = errno_code();
        return std::nullopt;
    }
    return stamp_of(info);
}

// Follows links, so the stamp is that of the file at the end. Unlike File::stamp(), it has to
// check the type itself, since the path may name anything.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path, std::error_code& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = errno_code();
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    error.clear();
    return stamp_of(info);
}

bool File::is_open() const {
    return native_ != kClosed;
}

// Reads from the descriptor's position and moves it on. Zero is the end of the file, not an error,
// and a short count does not mean that the end was reached.
std::optional<std::size_t> File::read(std::span<std::byte> buffer, std::error_code& error) {
    for (;;) {
        const ssize_t count = ::read(native_, buffer.data(), buffer.size());
        if (count >= 0) {
            error.clear();
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            error = errno_code();
            return std::nullopt;
        }
    }
}

// Like write_all_at(), but at the descriptor's own position, which each round moves, so there is
// no offset to keep.
bool File::write_all(std::span<const std::byte> bytes, std::error_code& error) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(native_, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno_code();
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    error.clear();
    return true;
}

bool File::reserve(std::uint64_t length, std::error_code& error) {
    error.clear();
#ifdef __linux__
    // FALLOC_FL_KEEP_SIZE: the blocks are the file's, its length stays the bytes written, so a partial
    // still says how much of the file arrived. posix_fallocate is not used: where the file system cannot
    // allocate, it writes zeros, which is what this avoids.
    if (length > 0 && ::fallocate(native_, FALLOC_FL_KEEP_SIZE, 0,
                                  static_cast<off_t>(std::min<std::uint64_t>(
                                      length, std::numeric_limits<off_t>::max()))) != 0) {
        // Only a lack of room, an exceeded quota or a file too large counts as failure. After
        // another error, such as a file system that cannot allocate ahead, the file is used
        // without a reservation and the result is still true.
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
            error = errno_code();
            return false;
        }
    }
#else
    (void)length;
#endif
    return true;
}

void File::start_writeback(std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    (void)::sync_file_range(native_, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
}

// Waits until the file's data and metadata have been handed to the disk; write_all() returns once
// the system has the bytes in memory.
bool File::sync(std::error_code& error) {
    if (::fsync(native_) != 0) {
        error = errno_code();
        return false;
    }
    error.clear();
    return true;
}

// Reports what the destructor would drop: some file systems tell of a failed write only at close.
// Closing twice is allowed and succeeds.
bool File::close(std::error_code& error) {
    if (native_ == kClosed) {
        error.clear();
        return true;
    }
    // The member is emptied before the result is known, because Linux frees the number even when
    // close() fails. A second try could close a file another thread has just opened, and for the
    // same reason EINTR counts as closed.
    const int result = ::close(std::exchange(native_, kClosed));
    if (result != 0 && errno != EINTR) {
        error = errno_code();
        return false;
    }
    error.clear();
    return true;
}

std::optional<FileSystemFlusher> FileSystemFlusher::open(const std::filesystem::path& folder,
                                                         std::error_code& error) {
    // Opened before anything is written, so that every failure to write back from then on is reported.
    const int native = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    // When open() fails, fstat() is skipped, so errno is that of the call that failed.
    if (native < 0 || ::fstat(native, &info) != 0) {
        error = errno_code();
        if (native >= 0) {
            ::close(native);
        }
        return std::nullopt;
    }
    error.clear();
    // The device number is kept so that holds() can compare paths with it later.
    return FileSystemFlusher(native, info.st_dev);
}

FileSystemFlusher::~FileSystemFlusher() {
    if (native_ >= 0) {
        ::close(native_);
    }
}

FileSystemFlusher::FileSystemFlusher(FileSystemFlusher&& other) noexcept
    : native_(std::exchange(other.native_, -1)), device_(other.device_) {}

FileSystemFlusher& FileSystemFlusher::operator=(FileSystemFlusher&& other) noexcept {
    if (this != &other) {
        if (native_ >= 0) {
            ::close(native_);
        }
        native_ = std::exchange(other.native_, -1);
        device_ = other.device_;
    }
    return *this;
}

// A path that cannot be looked up gives false, so ask about something that exists already.
bool FileSystemFlusher::holds(const std::filesystem::path& path) const {
    // Followed to the end: a folder reached through a link lives on the file system the link leads to.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_dev == device_;
}

// Flushes everything written to that file system, by other programs too. One call can thus cover
// many files, but may take longer than they alone would.
bool FileSystemFlusher::flush(std::error_code& error) {
    if (::syncfs(native_) != 0) {
        error = errno_code();
        return false;
    }
    error.clear();
    return true;
}

bool create_folders(const std::filesystem::path& folder, std::error_code& error) {
    std::filesystem::create_directories(folder, error);
    // The call's own result is false for a folder that was already there, so success is read from
    // the error.
    return !error;
}

// True means that this call made the folder. False with a clear error means that the name was
// taken, by a folder or something else; false with an error means that it could not be made.
bool create_private_folder(const std::filesystem::path& folder, std::error_code& error) {
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno == EEXIST) {
            error.clear();
        } else {
            error = errno_code();
        }
        return false;
    }
    // The umask may have taken bits away; the owner needs all three.
    if (::chmod(folder.c_str(), 0700) != 0) {
        // Taken before rmdir(), which removes the new folder so that a failure leaves nothing
        // behind.
        error = errno_code();
        ::rmdir(folder.c_str());
        return false;
    }
    error.clear();
    return true;
}

// Follows links and does not check the type, so for something other than a regular file the number
// is whatever the system reports.
std::optional<std::uint64_t> reported_length(const std::filesystem::path& path, std::error_code& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = errno_code();
        return std::nullopt;
    }
    error.clear();
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace velmora::platform
