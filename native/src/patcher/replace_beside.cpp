/*
 * Builds each replacement in a sibling file and renames it over the target only after a successful
 * close; the same small files are read back whole under a size cap. Nothing is kept between calls,
 * and the caller's `write` runs before replace_beside returns.
 */
#include "replace_beside.h"

namespace velmora::patcher {

namespace fs = std::filesystem;

bool replace_beside(const fs::path& file, bool flush,
                    const std::function<bool(platform::File&, std::error_code&)>& write,
                    std::error_code& error) {
    fs::path beside = file;
    beside += std::string(kReplacementSuffix);
    fs::remove(beside, error);
    // Whatever the removal reported is dropped, so `error` speaks only of the steps below.
    error.clear();
    platform::File out = platform::File::create_new(beside, error);
    if (out.is_open() && write(out, error) && (!flush || out.sync(error)) && out.close(error)) {
        fs::rename(beside, file, error);
        if (!error) {
            return true;
        }
    }
    // A separate code keeps this clean-up from overwriting the reason already in `error`.
    std::error_code ignored;
    fs::remove(beside, ignored);
    return false;
}

std::optional<std::string> read_own_file(const fs::path& file, std::uint64_t max_bytes) {
    std::error_code error;
    platform::File input = platform::File::open_for_reading(file, error);
    const auto stamp = input.is_open() ? input.stamp(error) : std::nullopt;
    if (!stamp || stamp->size > max_bytes) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(stamp->size), '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const auto read = input.read(std::as_writable_bytes(std::span(text).subspan(length)), error);
        if (!read) {
            return std::nullopt;
        }
        // The file ended before its stamped size; the text is cut to what was read.
        if (*read == 0) {
            break;
        }
        length += *read;
    }
    text.resize(length);
    return text;
}

}  // namespace velmora::patcher
