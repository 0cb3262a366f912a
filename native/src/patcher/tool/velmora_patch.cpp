// velmora-patch: one patch run from the command line, for publishers and tests.
//
//   velmora-patch [--server URL] [--public-key KEY] [--ca-file FILE] [--quick-check] [--limit-rate RATE]
//                 GAME_DIR GAME_ID
//
// --quick-check: the start-up check after a game's selection (files whose recorded stamp still holds are not
// read again); without it every file is read, as the verify button does. --limit-rate: at most RATE bytes per
// second for all the run's transfers together, as the player's speed limit; a suffix k, m or g counts in KiB,
// MiB or GiB (as curl's option of that name).
//
// KEY is the base64 form of the minisign public key that must sign the manifest (default: the compiled-in
// patch-signing key); an empty KEY takes the manifest unsigned. FILE holds PEM certificate authorities
// trusted besides the system's for an https server (default: the compiled-in extra authorities). Prints each
// progress event as one JSON object per line, then the run's result text as the last line. Exit status: 0 for
// a success text, 1 for an error text, 2 for a usage error.

#include <charconv>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velmora/app/config.h"
#include "velmora/patcher/patch_run.h"
#include "velmora/platform/console.h"

namespace {

constexpr std::string_view kUsage =
    "usage: velmora-patch [--server URL] [--public-key KEY] [--ca-file FILE] [--quick-check] "
    "[--limit-rate RATE] GAME_DIR GAME_ID";

int usage_error() {
    std::cerr << kUsage << '\n';
    return 2;
}

// "2000000", "500k", "2M": bytes per second; none for anything else, zero included.
std::optional<std::uint64_t> read_rate(std::string_view text) {
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k':
            case 'K':
                unit = std::uint64_t{1} << 10;
                break;
            case 'm':
            case 'M':
                unit = std::uint64_t{1} << 20;
                break;
            case 'g':
            case 'G':
                unit = std::uint64_t{1} << 30;
                break;
            default:
                break;
        }
        if (unit != 1) {
            text.remove_suffix(1);
        }
    }
    std::uint64_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || count == 0 ||
        count > std::numeric_limits<std::uint64_t>::max() / unit) {
        return std::nullopt;
    }
    return count * unit;
}

}  // namespace

int main(int argc, char** argv) {
    // The same bytes on every system: UTF-8 arguments in, UTF-8 lines ended by "\n" out.
    velmora::platform::use_plain_utf8_output();
    const std::vector<std::string> arguments = velmora::platform::program_arguments(argc, argv);
    velmora::patcher::RunSettings settings;
    settings.server_base = velmora::config::server_base();
    settings.max_transfers = velmora::config::kMaxTransfers;
    settings.manifest_public_key = velmora::config::kPatchPublicKey;
    settings.extra_certificate_authorities = velmora::config::kExtraCaFile;
    std::vector<std::string> positional;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "--server") {
            if (index + 1 >= arguments.size()) {
                return usage_error();
            }
            settings.server_base = arguments[++index];
        } else if (argument.starts_with("--server=")) {
            settings.server_base = argument.substr(std::string_view("--server=").size());
        } else if (argument == "--ca-file") {
            if (index + 1 >= arguments.size()) {
                return usage_error();
            }
            settings.extra_certificate_authorities = arguments[++index];
        } else if (argument == "--limit-rate") {
            const auto rate = index + 1 < arguments.size() ? read_rate(arguments[++index]) : std::nullopt;
            if (!rate) {
                return usage_error();
            }
            settings.control = std::make_shared<velmora::patcher::DownloadControl>();
            settings.control->set_speed_limit(*rate);
        } else if (argument == "--quick-check") {
            settings.trust_check_records = true;
        } else if (argument == "--public-key") {
            if (index + 1 >= arguments.size()) {
                return usage_error();
            }
            settings.manifest_public_key = arguments[++index];
        } else if (argument.starts_with("--public-key=")) {
            settings.manifest_public_key = argument.substr(std::string_view("--public-key=").size());
        } else if (argument == "-h" || argument == "--help") {
            std::cout << kUsage << '\n';
            return 0;
        } else if (argument.starts_with("--") && positional.empty()) {
            return usage_error();
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() != 2) {
        return usage_error();
    }

    const auto print_event = [](const velmora::patcher::PatchProgress& progress) {
        // One line per event, flushed at once: a reader follows the run as it goes.
        std::cout << velmora::patcher::to_json(progress) << '\n' << std::flush;
    };
    const velmora::Outcome outcome =
        velmora::patcher::run_patch(settings, positional[0], positional[1], print_event);
    std::cout << outcome.text() << '\n' << std::flush;
    return outcome.ok() ? 0 : 1;
}
