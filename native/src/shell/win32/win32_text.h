#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "velmora/platform/utf8_path.h"

namespace velmora::shell::win32 {

// UTF-8, the text of everything but the Windows calls, to and from their UTF-16.
[[nodiscard]] inline std::wstring wide_from_utf8(std::string_view text) {
    return platform::path_from_utf8(text).wstring();
}
[[nodiscard]] inline std::string utf8_from_wide(std::wstring_view text) {
    return platform::utf8_from_path(std::filesystem::path(text));
}

}  // namespace velmora::shell::win32
