#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace velmora::platform {
class File;
}

namespace velmora::patcher {

inline constexpr std::size_t kDigestReadSize = std::size_t{128} * 1024;

// SHA-256 of a file's bytes as 64 lower-case hex digits, read in pieces of kDigestReadSize. Empty, with
// `error` set, when the file cannot be opened or read.
[[nodiscard]] std::optional<std::string> file_digest(const std::filesystem::path& file,
                                                     std::error_code& error);
// The same, read through `buffer` (not empty), so that a caller digesting many files reuses one.
[[nodiscard]] std::optional<std::string> file_digest(const std::filesystem::path& file,
                                                     std::error_code& error, std::span<std::byte> buffer);

// The same, of a file already open for reading, from where it stands.
[[nodiscard]] std::optional<std::string> file_digest(platform::File& input, std::error_code& error,
                                                     std::span<std::byte> buffer);

}  // namespace velmora::patcher
