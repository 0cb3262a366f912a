#pragma once

// The patch manifest a server publishes for one game, and its strict reader.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::patcher {

// One file of a complete installation.
struct ServerFile {
    std::string path;                 // relative to the game folder, "/" or "\" between folders
    std::uint64_t size = 0;           // consulted only when there is no hash
    std::optional<double> modified;   // publisher's own record; not used
    std::optional<std::string> hash;  // SHA-256 as 64 lower-case hex digits

    friend bool operator==(const ServerFile&, const ServerFile&) = default;
};

struct Manifest {
    std::string version;
    std::uint64_t total_files = 0;  // as the publisher wrote it; the run counts `files` itself
    std::vector<ServerFile> files;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The largest manifest body the engine reads (a 20,000-file manifest is about 3 MiB).
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{64} << 20;

// Reads a reply body as a manifest; the error says, in words for diagnostics, why the document is not one.
// Every departure from the format makes the whole document unreadable: invalid JSON or UTF-8, a byte-order
// mark, anything but JSON whitespace around the one value, a known member twice in one object, a required
// member missing, a wrong type (null only for `modified` and `hash`), a size or total written with a
// fraction, exponent or minus or above 2^64 - 1. Unknown members are skipped whatever their value. A record
// may also be an array of its member values in order (three for a manifest, four for an entry). A document
// nested deeper than kMaxJsonDepth (velmora/json_depth.h) is refused before it is parsed.
[[nodiscard]] std::expected<Manifest, std::string> read_manifest(std::string_view document);

}  // namespace velmora::patcher
