#pragma once

// Publishing a patch tree: the manifest of a folder of game files, and a chunk index (chunk_index.h) for each
// file large enough to be worth patching in part. The manifest is the one the dev server's builder writes,
// byte for byte: a launcher that knows nothing of indexes reads it as before.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::signing {
class SecretKey;
}

namespace velmora::patcher {

struct PublishedFile {
    std::string path;  // "/" between folders, as the manifest lists it
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // whole seconds since the Unix epoch
    std::string hash;           // SHA-256, 64 lower-case hex digits
};

// Signs the manifest: manifest.json.minisig beside it, whose trusted comment names the game, the publication
// time and the expiry (signed_manifest.h).
struct ManifestSigning {
    const signing::SecretKey* key = nullptr;
    std::string game_id;
    std::chrono::sys_seconds published;
    std::chrono::sys_seconds expires;
};

struct PublishOptions {
    std::optional<std::string> version;  // the manifest's label; by default one derived from the content
    std::optional<ManifestSigning> signing;
    // Called with one line per file left out.
    std::function<void(const std::string&)> warn;
};

struct PublishResult {
    std::string manifest_json;             // the text of manifest.json
    std::optional<std::string> signature;  // the text of manifest.json.minisig, when signed
    std::vector<PublishedFile> files;
    std::size_t indexes_written = 0;  // new ones; an index already published is never rewritten
};

// Reads every file below `files_folder` and writes `out_folder`/manifest.json and the missing indexes under
// `out_folder`/chunks/, and with `options.signing` the manifest's signature, made before anything is written.
// The error is one line for the publisher.
[[nodiscard]] std::expected<PublishResult, std::string> publish_tree(
    const std::filesystem::path& files_folder, const std::filesystem::path& out_folder,
    const PublishOptions& options);

}  // namespace velmora::patcher
