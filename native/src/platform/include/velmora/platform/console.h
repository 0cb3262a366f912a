#pragma once

// What a command-line program of the launcher needs to read its arguments and write its output the same
// way on every system.

#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// The program's arguments after its own name, in UTF-8 whatever the system's code page: on Windows they
// are read from the wide command line, since main()'s copy has lost what the code page cannot hold.
[[nodiscard]] std::vector<std::string> program_arguments(int argc, char** argv);

// Makes the standard output and error streams pass UTF-8 bytes on unchanged: on Windows without turning
// "\n" into "\r\n", and shown as UTF-8 in a console. Call before writing anything.
void use_plain_utf8_output();

// Reads one line from the standard input as minisign reads a password: `prompt` goes to the standard error
// stream, and when the input is a terminal it does not echo what is typed. The line break is not part of the
// answer; nothing when the input ends first.
[[nodiscard]] std::optional<std::string> read_password(const std::string& prompt);

}  // namespace velmora::platform
