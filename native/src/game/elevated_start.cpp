#include "velmora/game/elevated_start.h"

#include <array>

namespace velmora::game {

namespace {

// The quotes that open or close a PowerShell single-quoted literal, in UTF-8.
constexpr std::array<std::string_view, 5> kSingleQuotes = {
    "'",             // U+0027
    "\xE2\x80\x98",  // U+2018 left single quotation mark
    "\xE2\x80\x99",  // U+2019 right single quotation mark
    "\xE2\x80\x9A",  // U+201A single low-9 quotation mark
    "\xE2\x80\x9B",  // U+201B single high-reversed-9 quotation mark
};

}  // namespace

std::string powershell_literal(std::string_view value) {
    std::string out = "'";
    std::size_t position = 0;
    while (position < value.size()) {
        bool matched = false;
        for (std::string_view quote : kSingleQuotes) {
            if (value.substr(position).starts_with(quote)) {
                // A doubled quote stands for one quote of the same kind inside the literal.
                out += quote;
                out += quote;
                position += quote.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            out += value[position];
            ++position;
        }
    }
    out += '\'';
    return out;
}

std::string elevated_start_command(std::string_view executable, std::string_view working_dir,
                                   std::string_view login, std::string_view token) {
    std::string command = "Start-Process -FilePath ";
    command += powershell_literal(executable);
    command += " -ArgumentList ";
    command += powershell_literal(platform::quote_windows_argument(login));
    command += ',';
    command += powershell_literal(platform::quote_windows_argument(token));
    command += " -WorkingDirectory ";
    command += powershell_literal(working_dir);
    command += " -Verb RunAs";
    return command;
}

velmora::Outcome start_elevated(platform::ProcessSpawner& spawner, const std::string& executable,
                                const std::string& working_dir, const std::string& login,
                                const std::string& token) {
    platform::ProcessRequest request;
    request.program = "powershell";
    request.search_path = true;
    request.arguments = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                         elevated_start_command(executable, working_dir, login, token)};
    if (const auto started = spawner.spawn(request); !started) {
        return velmora::Outcome::failure("Falha ao elevar privilégios: " + started.error().text);
    }
    return velmora::Outcome::success(std::string(kElevationRequestedText));
}

}  // namespace velmora::game
