// velmora-publish: publishes a game's patch tree, for publishers and the dev server.
//
//   velmora-publish [--version LABEL] [--out DIR] [--secret-key FILE --game ID [--valid-days N]] ROOT
//
// Reads the game files below ROOT/files and writes DIR/manifest.json (DIR is ROOT unless --out names
// another) and, for each file of 1 MiB or more, its chunk index DIR/chunks/<SHA-256 of the file>, so that
// launchers holding an older version fetch only what changed. Serve ROOT/files, manifest.json and chunks/
// under the game's patch root; any static web server that answers Range requests will do.
// With --secret-key (a minisign secret key file) it also writes DIR/manifest.json.minisig, the signature the
// launcher checks, naming game ID, now as the publication time and an expiry N days later (default 30). An
// encrypted key's password is asked for as minisign asks: read from the standard input, not echoed on a
// terminal; it is used to decrypt the key and kept nowhere.
// Exit status: 0 when published, 1 on a failure, 2 for a usage error.

#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/patcher/publish.h"
#include "velmora/platform/console.h"
#include "velmora/platform/utf8_path.h"
#include "velmora/signing/minisign_sign.h"

namespace {

constexpr std::string_view kUsage =
    "usage: velmora-publish [--version LABEL] [--out DIR] [--secret-key FILE --game ID [--valid-days N]] "
    "ROOT";
constexpr int kDefaultValidDays = 30;

int usage_error() {
    std::cerr << kUsage << '\n';
    return 2;
}

std::optional<int> read_days(const std::string& text) {
    int days = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
    if (error != std::errc() || end != text.data() + text.size() || days < 1 || days > 3650) {
        return std::nullopt;
    }
    return days;
}

// The secret key, decrypted with the password when it is encrypted.
std::optional<velmora::signing::SecretKey> load_secret_key(const std::string& file) {
    std::ifstream in(velmora::platform::path_from_utf8(file), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
        std::cerr << "velmora-publish: cannot read the secret key " << file << '\n';
        return std::nullopt;
    }
    auto key = velmora::signing::read_secret_key(text, [] {
        auto password = velmora::platform::read_password("Password: ");
        if (password) {
            std::cerr << "Deriving a key from the password and decrypting the secret key...\n";
        }
        return password;
    });
    if (!key) {
        std::cerr << "velmora-publish: " << file << ": " << key.error() << '\n';
        return std::nullopt;
    }
    return std::move(key).value();
}

}  // namespace

int main(int argc, char** argv) {
    velmora::platform::use_plain_utf8_output();
    const std::vector<std::string> arguments = velmora::platform::program_arguments(argc, argv);
    velmora::patcher::PublishOptions options;
    std::optional<std::string> out;
    std::optional<std::string> secret_key_file;
    std::optional<std::string> game_id;
    std::optional<std::string> valid_days_text;
    std::vector<std::string> positional;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "--version" || argument == "--out" || argument == "--secret-key" ||
            argument == "--game" || argument == "--valid-days") {
            if (index + 1 >= arguments.size()) {
                return usage_error();
            }
            std::optional<std::string>& value = argument == "--out"          ? out
                                                : argument == "--version"    ? options.version
                                                : argument == "--secret-key" ? secret_key_file
                                                : argument == "--game"       ? game_id
                                                                             : valid_days_text;
            value = arguments[++index];
        } else if (argument == "-h" || argument == "--help") {
            std::cout << kUsage << '\n';
            return 0;
        } else if (argument.starts_with("--")) {
            return usage_error();
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() != 1 || secret_key_file.has_value() != game_id.has_value() ||
        (valid_days_text && !secret_key_file)) {
        return usage_error();
    }
    const auto valid_days = valid_days_text ? read_days(*valid_days_text) : kDefaultValidDays;
    if (!valid_days) {
        return usage_error();
    }
    // The key first: a wrong password ends the run before any file is read.
    std::optional<velmora::signing::SecretKey> secret_key;
    if (secret_key_file) {
        secret_key = load_secret_key(*secret_key_file);
        if (!secret_key) {
            return 1;
        }
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        options.signing = velmora::patcher::ManifestSigning{
            .key = &*secret_key,
            .game_id = *game_id,
            .published = now,
            .expires = now + std::chrono::days(*valid_days),
        };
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
              << " new chunk index(es)" << (result->signature ? ", manifest signed" : "") << '\n';
    return 0;
}
