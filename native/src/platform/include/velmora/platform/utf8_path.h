#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::platform {

// Paths from and to UTF-8 text. The page, the manifest and the command line give UTF-8 on every system,
// while std::filesystem reads a plain narrow string in another code page on Windows; these two never do.
[[nodiscard]] inline std::filesystem::path path_from_utf8(std::string_view text) {
    return {std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size())};
}

[[nodiscard]] inline std::string utf8_from_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace velmora::platform
