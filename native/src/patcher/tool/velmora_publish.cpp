// velmora-publish: publishes a game's patch tree, for publishers and the dev server.
//
//   velmora-publish [--version LABEL] [--out DIR] ROOT
//
// Reads the game files below ROOT/files and writes DIR/manifest.json (DIR is ROOT unless --out names
// another) and, for each file of 1 MiB or more, its chunk index DIR/chunks/<SHA-256 of the file>, so that
// launchers holding an older version fetch only what changed. Serve ROOT/files, manifest.json and chunks/
// under the game's patch root; any static web server that answers Range requests will do.
// Exit status: 0 when published, 1 on a failure, 2 for a usage error.

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/patcher/publish.h"
#include "velmora/platform/console.h"
#include "velmora/platform/utf8_path.h"

namespace {

constexpr std::string_view kUsage = "usage: velmora-publish [--version LABEL] [--out DIR] ROOT";

int usage_error() {
    std::cerr << kUsage << '\n';
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    velmora::platform::use_plain_utf8_output();
    const std::vector<std::string> arguments = velmora::platform::program_arguments(argc, argv);
    velmora::patcher::PublishOptions options;
    std::optional<std::string> out;
    std::vector<std::string> positional;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "--version" || argument == "--out") {
            if (index + 1 >= arguments.size()) {
                return usage_error();
            }
            (argument == "--out" ? out : options.version) = arguments[++index];
        } else if (argument == "-h" || argument == "--help") {
            std::cout << kUsage << '\n';
            return 0;
        } else if (argument.starts_with("--")) {
            return usage_error();
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() != 1) {
        return usage_error();
    }
    options.warn = [](const std::string& line) { std::cerr << "velmora-publish: " << line << '\n'; };
    const auto root = velmora::platform::path_from_utf8(positional[0]);
    const auto result = velmora::patcher::publish_tree(
        root / "files", out ? velmora::platform::path_from_utf8(*out) : root, options);
    if (!result) {
        std::cerr << "velmora-publish: " << result.error() << '\n';
        return 1;
    }
    std::cerr << "velmora-publish: " << result->files.size() << " file(s), " << result->indexes_written
              << " new chunk index(es)\n";
    return 0;
}
