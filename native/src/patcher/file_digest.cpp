/*
 * Hashes a file's content with SHA-256 into hex text, each overload supplying what the next one
 * needs (a buffer, then an open file) until the last does the reading.
 */
#include "velmora/patcher/file_digest.h"

#include <vector>

#include "sha256.h"
#include "velmora/platform/file.h"

namespace velmora::patcher {

std::optional<std::string> file_digest(const std::filesystem::path& file, std::error_code& error) {
    std::vector<std::byte> buffer(kDigestReadSize);
    return file_digest(file, error, buffer);
}

std::optional<std::string> file_digest(const std::filesystem::path& file, std::error_code& error,
                                       std::span<std::byte> buffer) {
    platform::File input = platform::File::open_for_reading(file, error);
    if (!input.is_open()) {
        return std::nullopt;
    }
    return file_digest(input, error, buffer);
}

// Nothing here rewinds `input`, so hashing begins wherever the caller left it.
std::optional<std::string> file_digest(platform::File& input, std::error_code& error,
                                       std::span<std::byte> buffer) {
    Sha256 hash;
    for (;;) {
        const auto count = input.read(buffer, error);
        if (!count) {
            return std::nullopt;
        }
        // A zero count means the end of the file, so `buffer` must not be empty.
        if (*count == 0) {
            break;
        }
        if (!hash.update(buffer.first(*count))) {
            // The hash reports failure without a code, so one is set here for the caller.
            error = std::make_error_code(std::errc::io_error);
            return std::nullopt;
        }
    }
    auto digest = hash.hex_digest();
    if (!digest) {
        error = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    // A code left in `error` from before must not accompany a valid digest.
    error.clear();
    return digest;
}

}  // namespace velmora::patcher
