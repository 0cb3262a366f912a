/*
 * Takes the arguments as the system passes them, and reads a password line from standard input
 * with the terminal's echo off, putting the saved settings back afterwards.
 */
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "velmora/platform/console.h"

namespace velmora::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    // With argc 0 both ends are argv itself, which gives an empty list instead of a range starting
    // past its end.
    return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

void use_plain_utf8_output() {}

std::optional<std::string> read_password(const std::string& prompt) {
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    termios saved{};
    // The echo is touched only when the settings could be saved; piped input is read as it comes.
    const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;  // the line break still shows, so the next output starts on a new line
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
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
