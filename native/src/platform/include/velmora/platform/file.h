#pragma once

// Plain file access with system error codes: reading shared with other programs, and creating a file
// that must not exist yet. Error codes are those of velmora::platform::system_error_text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

namespace velmora::platform {

// What the system reports of a file without reading it. Two stamps that are equal mean, as far as the system
// can tell, the same file unchanged: a write changes the modification time (which a program may set back),
// the change time too (which no program can set, where the system keeps one), and a replacement changes the
// identity.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;  // 0 where the system keeps no change time
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path` (links followed); empty when there is none or it cannot be read.
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::filesystem::path& path, std::error_code& error);

class File {
  public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens an existing regular file for reading; other programs may still read, write or delete it.
    // Anything else (a folder, a FIFO, a device, a socket) fails without being opened, or without waiting
    // for a writer that may never come.
    [[nodiscard]] static File open_for_reading(const std::filesystem::path& path, std::error_code& error);
    // Creates a new, empty file for writing; fails when the name is already taken (by a symbolic link too).
    [[nodiscard]] static File create_new(const std::filesystem::path& path, std::error_code& error);
    // Opens an existing regular file for writing at its end. A symbolic link (or junction) at `path` is not
    // followed: it fails.
    [[nodiscard]] static File open_for_appending(const std::filesystem::path& path, std::error_code& error);

    // Opens a regular file for reading and writing anywhere in it, creating it when missing. A symbolic link
    // (or junction) at `path` is not followed: it fails.
    [[nodiscard]] static File open_for_update(const std::filesystem::path& path, std::error_code& error);

    [[nodiscard]] bool is_open() const;

    // Reads up to buffer.size() bytes from `offset`; 0 at the end of the file. Empty on a failed read.
    [[nodiscard]] std::optional<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer,
                                                     std::error_code& error);
    // Writes every byte at `offset` or fails.
    [[nodiscard]] bool write_all_at(std::uint64_t offset, std::span<const std::byte> bytes,
                                    std::error_code& error);
    // Sets room aside on the disk for the file to grow to `length` bytes without writing anything and
    // without changing its length, so that a disk too small shows at once. True when the room is there,
    // or when the file system cannot set room aside (it is then taken as the file grows); false, with the
    // system's error, when the disk has no room (ENOSPC, ERROR_DISK_FULL).
    [[nodiscard]] bool reserve(std::uint64_t length, std::error_code& error);
    // Copies `length` bytes of `source` from `source_offset` to `offset` in this file inside the system,
    // without passing them through the program (on Linux `copy_file_range`, which also shares the blocks
    // where the file system can). False with function_not_supported where the system cannot copy between
    // the two files (another file system, an older kernel, Windows): copy through a buffer then. False with
    // the system's error when the copy failed, and with io_error when the source ended first.
    [[nodiscard]] bool copy_range_from(const File& source, std::uint64_t source_offset, std::uint64_t offset,
                                       std::uint64_t length, std::error_code& error);
    // Cuts the file to `length` bytes, or extends it with zeros.
    [[nodiscard]] bool resize(std::uint64_t length, std::error_code& error);
    // What the system says of the open file: its identity and the times a change shows in.
    [[nodiscard]] std::optional<FileStamp> stamp(std::error_code& error) const;

    // Reads up to buffer.size() bytes; 0 at the end of the file. Empty on a failed read.
    [[nodiscard]] std::optional<std::size_t> read(std::span<std::byte> buffer, std::error_code& error);
    // Writes every byte or fails.
    [[nodiscard]] bool write_all(std::span<const std::byte> bytes, std::error_code& error);
    // Flushes what was written to the disk itself, so that a crash or power cut after it cannot lose it.
    [[nodiscard]] bool sync(std::error_code& error);
    // Asks the system to start writing a range to the disk now, without waiting for it: a sync() that
    // follows finds less to do. Only a hint; nothing where the system has no such request (Windows).
    void start_writeback(std::uint64_t offset, std::uint64_t length);
    // Closes the file, reporting a failure the system only notices at the end.
    [[nodiscard]] bool close(std::error_code& error);

  private:
#ifdef _WIN32
    using Native = void*;
    static inline Native const kClosed = reinterpret_cast<Native>(static_cast<std::intptr_t>(-1));
#else
    using Native = int;
    static constexpr Native kClosed = -1;
#endif
    explicit File(Native native) : native_(native) {}
    [[nodiscard]] static File regular_only(Native native, std::error_code& error);
    Native native_ = kClosed;
};

// Flushes to the disk, at once, everything written on one file system, files already closed included: one
// flush for many files, where File::sync() pays one per file. A failure to write back any file of that file
// system since the flusher was opened is reported by the next flush. Where the system has no such flush
// (Windows), open() fails with function_not_supported: sync each file instead.
class FileSystemFlusher {
  public:
    // The file system that holds `folder`.
    [[nodiscard]] static std::optional<FileSystemFlusher> open(const std::filesystem::path& folder,
                                                               std::error_code& error);
    ~FileSystemFlusher();
    FileSystemFlusher(FileSystemFlusher&& other) noexcept;
    FileSystemFlusher& operator=(FileSystemFlusher&& other) noexcept;
    FileSystemFlusher(const FileSystemFlusher&) = delete;
    FileSystemFlusher& operator=(const FileSystemFlusher&) = delete;

    // Whether `path` (which must exist) is on this file system, links followed.
    [[nodiscard]] bool holds(const std::filesystem::path& path) const;
    [[nodiscard]] bool flush(std::error_code& error);

  private:
    FileSystemFlusher(int native, std::uint64_t device) : native_(native), device_(device) {}
    int native_ = -1;
    std::uint64_t device_ = 0;
};

// Creates `folder` and every missing folder above it; an existing folder is left as it is. (std::filesystem
// would do, but on Windows its error codes are the C run-time's numbers rather than the system's.)
[[nodiscard]] bool create_folders(const std::filesystem::path& folder, std::error_code& error);

// Creates one new folder that only the current user may enter: mode 0700 on Linux; on Windows the rights
// it inherits, which under the user's own temporary folder are that user's alone. False with `error`
// clear when the name is taken already.
[[nodiscard]] bool create_private_folder(const std::filesystem::path& folder, std::error_code& error);

// The length the system reports for whatever stands at `path` (a file, or a folder's own entry).
[[nodiscard]] std::optional<std::uint64_t> reported_length(const std::filesystem::path& path,
                                                           std::error_code& error);

#ifdef _WIN32
// Where `path` leads once the system has followed every symbolic link and junction on the way: the full
// path of what stands there. Nothing with `error` clear when nothing stands at `path`; nothing with `error`
// set when something does but cannot be followed (a link to nowhere, for one). std::filesystem cannot tell
// here: on Windows its symlink_status() follows links and its read_symlink() is not implemented.
[[nodiscard]] std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path,
                                                                 std::error_code& error);
#endif

}  // namespace velmora::platform
