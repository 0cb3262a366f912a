#pragma once

#include <filesystem>

namespace velmora::platform {

// The per-user data folder of the launcher: $XDG_DATA_HOME (or ~/.local/share) on Linux,
// %APPDATA% on Windows, joined with the application identifier. It is not created here.
[[nodiscard]] std::filesystem::path app_data_dir();

}  // namespace velmora::platform
