#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "velmora/platform/file.h"

namespace velmora::platform {

namespace {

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
        if (native_ != kClosed) {
            ::close(native_);
        }
        native_ = std::exchange(other.native_, kClosed);
    }
    return *this;
}

File File::open_for_reading(const std::filesystem::path& path, std::error_code& error) {
    const int native = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (native < 0) {
        error = errno_code();
        return File();
    }
    error.clear();
    return File(native);
}

File File::create_new(const std::filesystem::path& path, std::error_code& error) {
    const int native = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (native < 0) {
        error = errno_code();
        return File();
    }
    error.clear();
    return File(native);
}

bool File::is_open() const {
    return native_ != kClosed;
}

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

bool File::close(std::error_code& error) {
    if (native_ == kClosed) {
        error.clear();
        return true;
    }
    const int result = ::close(std::exchange(native_, kClosed));
    if (result != 0 && errno != EINTR) {
        error = errno_code();
        return false;
    }
    error.clear();
    return true;
}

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
