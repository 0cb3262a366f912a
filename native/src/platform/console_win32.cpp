// clang-format off
#include <windows.h>
#include <shellapi.h>  // needs the types of windows.h
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>

#include "velmora/platform/console.h"

namespace velmora::platform {

namespace {

std::string to_utf8(const wchar_t* text) {
    // The length -1 makes the size include the terminating NUL: "ab" gives 3, so the string below
    // gets 2 characters. An empty text gives 1 and a failure 0, and both end as an empty string.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

std::vector<std::string> program_arguments(int, char**) {
    int count = 0;
    // The arguments passed to main are in the ANSI code page and may have lost characters; the
    // wide command line has them all.
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int index = 1; split != nullptr && index < count; ++index) {
        arguments.push_back(to_utf8(split[index]));
    }
    // The array and its strings are one block, so one call frees them.
    LocalFree(split);
    return arguments;
}

// In text mode each "\n" would go out as "\r\n".
void use_plain_utf8_output() {
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
}

std::optional<std::string> read_password(const std::string& prompt) {
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    const bool console = input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &saved) != 0;
    if (console) {
        SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (console) {
        SetConsoleMode(input, saved);
        // With the echo off the typed line break is hidden too, so one is written here.
        std::fputs("\n", stderr);
    }
    if (!read) {
        return std::nullopt;
    }
    if (line.ends_with('\r')) {
        line.pop_back();
    }
    return line;
}

}  // namespace velmora::platform
