/*
 * Starts an installer on Windows through ShellExecuteW, after joining its arguments into one line
 * and converting that to UTF-16.
 */
#ifdef _WIN32

// clang-format off
#include <windows.h>
#include <shellapi.h>  // needs the types of windows.h
// clang-format on

#include <string>

#include "velmora/platform/system_error.h"
#include "velmora/updater/installer.h"

namespace velmora::updater {
namespace {

std::wstring wide(const std::string& utf8) {
    // MultiByteToWideChar treats a zero length as an error, so empty text returns early.
    if (utf8.empty()) {
        return {};
    }
    // The first call only measures. The explicit input size means that no terminator is counted.
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
    return out;
}

}  // namespace

std::expected<void, std::string> ShellExecuteLauncher::launch(const InstallerCommand& command) {
    const std::wstring parameters = wide(join_windows_arguments(command.arguments));
    // Clears any older code, so that a nonzero one read after a failure comes from this call.
    SetLastError(ERROR_SUCCESS);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", command.program.c_str(),
                      parameters.empty() ? nullptr : parameters.c_str(), nullptr, SW_SHOW));
    // ShellExecuteW reports success with a value above 32.
    if (result > 32) {
        return {};
    }
    // Falls back on the returned value when no error code was set.
    const int code = platform::last_system_error();
    return std::unexpected(platform::system_error_text(code != 0 ? code : static_cast<int>(result)));
}

}  // namespace velmora::updater

#endif
