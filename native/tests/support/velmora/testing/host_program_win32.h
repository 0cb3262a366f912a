#pragma once

// Under Wine, a test can start the host's own Linux programs (the minisign tool, ln) to make what a
// Windows program cannot: Wine starts them like any other program, handed host paths.

#include <windows.h>

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/platform/process.h"

namespace velmora::testing {

// `path` as the host names it ("Z:\tmp\x" is "/tmp/x"); as it is when not run by Wine.
inline std::string host_path(const std::filesystem::path& path) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    const auto to_unix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    char* unix_path = to_unix != nullptr ? to_unix(path.c_str()) : nullptr;
    if (unix_path == nullptr) {
        return path.string();
    }
    std::string converted = unix_path;
    HeapFree(GetProcessHeap(), 0, unix_path);
    return converted;
}

// Starts a program with its output discarded; throws when it cannot start. Wine neither waits for a Linux
// program's end nor hands back its exit code: callers wait for what the program makes instead.
inline void run_host_program(const std::vector<std::string>& command) {
    const std::string line = platform::windows_command_line(command.front(), std::span(command).subspan(1));
    std::wstring wide(line.size(), L'\0');
    wide.resize(static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(), static_cast<int>(wide.size()))));
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE null_device =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                    OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = null_device;
    PROCESS_INFORMATION process{};
    const std::wstring program = std::filesystem::path(command.front()).wstring();
    const BOOL started = CreateProcessW(program.c_str(), wide.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(null_device);
    if (!started) {
        throw std::runtime_error("cannot start " + command.front());
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace velmora::testing
