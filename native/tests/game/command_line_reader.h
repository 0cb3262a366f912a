#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::game::testing {

// Reads a command line back the way CommandLineToArgvW and the Microsoft C runtime (2008 and
// later) do, written from their documented rules rather than from the code under test:
// - the program name ends at the next double quote when it starts with one, otherwise at the
//   first blank or tab; it knows no escapes;
// - arguments are separated by blanks and tabs outside double quotes;
// - 2n backslashes before a double quote give n backslashes and the quote opens or closes
//   quoting; 2n+1 give n backslashes and a literal quote; backslashes elsewhere are literal;
// - inside quoting, two double quotes give one literal quote.
inline std::vector<std::string> split_windows_command_line(std::string_view line) {
    std::vector<std::string> argv;
    std::size_t i = 0;
    std::string program;
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') {
            program += line[i++];
        }
        if (i < line.size()) {
            ++i;
        }
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            program += line[i++];
        }
    }
    argv.push_back(program);

    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::string argument;
        bool quoting = false;
        while (i < line.size()) {
            const char c = line[i];
            if (!quoting && (c == ' ' || c == '\t')) {
                break;
            }
            if (c == '\\') {
                std::size_t backslashes = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    argument.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(backslashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                ++i;
                if (quoting && i < line.size() && line[i] == '"') {
                    argument += '"';
                    ++i;
                } else {
                    quoting = !quoting;
                }
                continue;
            }
            argument += c;
            ++i;
        }
        argv.push_back(argument);
    }
    return argv;
}

}  // namespace velmora::game::testing
