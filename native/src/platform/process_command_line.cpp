#include "velmora/platform/process.h"

namespace velmora::platform {

namespace {

bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

}  // namespace

std::expected<void, velmora::Error> refuse_nul_values(const ProcessRequest& request) {
    if (holds_nul(request.program) || holds_nul(request.working_dir)) {
        return std::unexpected(velmora::Error{{}, "caminho com caractere nulo", {}});
    }
    for (const std::string& argument : request.arguments) {
        if (holds_nul(argument)) {
            return std::unexpected(velmora::Error{{}, "argumento com caractere nulo", {}});
        }
    }
    return {};
}

std::string quote_windows_argument(std::string_view argument) {
    const bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
    std::string out;
    out.reserve(argument.size() + 2);
    if (quoted) {
        out += '"';
    }
    std::size_t backslashes = 0;  // the run of backslashes just written
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            // 2n+1 backslashes before a quote read back as n backslashes and a literal quote.
            out.append(backslashes + 1, '\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        out += c;
    }
    if (quoted) {
        // The closing quote must not be escaped by the value's own trailing backslashes.
        out.append(backslashes, '\\');
        out += '"';
    }
    return out;
}

std::string windows_command_line(std::string_view program, std::span<const std::string> arguments) {
    std::string line;
    line += '"';
    line += program;
    line += '"';
    for (const std::string& argument : arguments) {
        line += ' ';
        line += quote_windows_argument(argument);
    }
    return line;
}

}  // namespace velmora::platform
