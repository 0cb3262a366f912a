#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/updater/version.h"

namespace velmora::updater {

// Where to download one platform's installer and the minisign signature (base64) that covers it.
struct PlatformEntry {
    std::string url;
    std::string signature;
};

// The launcher's update manifest as the update server publishes it.
struct Manifest {
    Version version;
    std::optional<std::string> notes;
    // `pub_date`, already written back in normalised RFC 3339 form.
    std::optional<std::string> pub_date;
    // The `platforms` object as received, or the flat `url` and `signature` that apply to every platform.
    std::optional<nlohmann::json> platforms;
    PlatformEntry flat;
    // The whole document as received.
    nlohmann::json raw;
};

// The largest update manifest the launcher reads; a published one is a few hundred bytes.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 20;

// Reads an update manifest; the error is the reader's description of what is wrong. A document nested deeper
// than kMaxJsonDepth is refused before it is parsed.
[[nodiscard]] std::expected<Manifest, std::string> read_manifest(std::string_view body);

// The entry for the first of `platform_keys` that the manifest holds, or the flat entry when the manifest
// has no `platforms`.
[[nodiscard]] std::expected<PlatformEntry, std::string> pick_platform(
    const Manifest& manifest, const std::vector<std::string>& platform_keys);

// Reads an RFC 3339 date-time ("2024-05-01T12:30:00.5+02:00") and writes it back in normal form: upper-case
// separators, fraction without trailing zeros, "Z" for a zero offset. The error describes the fault.
[[nodiscard]] std::expected<std::string, std::string> normalise_rfc3339(std::string_view text);

}  // namespace velmora::updater
