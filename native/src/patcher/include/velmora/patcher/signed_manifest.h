#pragma once

// Manifests signed by their publisher: what the signature's trusted comment says, the launcher's check of a
// manifest against its signature, and the record a game folder keeps of the newest manifest it accepted, so
// that an older one, replayed, cannot roll its files back.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::patcher {

// The signature file beside the manifest, in the patch root.
inline constexpr std::string_view kManifestSignatureName = "manifest.json.minisig";
// The largest signature file the run reads (a real one is about 300 bytes).
inline constexpr std::size_t kMaxSignatureBytes = std::size_t{16} * 1024;
// The game folder's record of the newest manifests it accepted, one trusted comment per line and game.
inline constexpr std::string_view kAcceptedManifestName = ".velmora-accepted-manifest";

// What the publisher signs besides the manifest's bytes.
struct ManifestClaims {
    std::string game_id;
    std::chrono::sys_seconds published;
    std::chrono::sys_seconds expires;

    friend bool operator==(const ManifestClaims&, const ManifestClaims&) = default;
};

// "2026-12-16T07:00:00Z" and back; the reader takes exactly that form, in UTC, and nothing else.
[[nodiscard]] std::string utc_text(std::chrono::sys_seconds time);
[[nodiscard]] std::optional<std::chrono::sys_seconds> read_utc_text(std::string_view text);

// The trusted comment: "velmora-manifest game=ID published=TIME expires=TIME", one blank between the parts.
[[nodiscard]] std::string trusted_comment(const ManifestClaims& claims);
// Reads a trusted comment of exactly that form, with a game id of letters, digits, "_" and "-", and an expiry
// after the publication; anything else is no claim.
[[nodiscard]] std::optional<ManifestClaims> read_trusted_comment(std::string_view comment);

// The launcher's check of a fetched manifest before anything of the game folder is touched: `manifest` is the
// body exactly as it arrived, `signature_file` the text of manifest.json.minisig, `public_key_base64` the
// compiled-in keys (each the base64 of a minisign public key file, separated by blanks; any of them may
// sign). The signature must verify over those bytes with that key, name `game_id`, not have expired at `now`,
// and not be older than `newest_accepted`. `manifest_blake2b512`, when given, is the BLAKE2b-512 digest of
// `manifest` made as it arrived, which a prehashed signature is then checked against without reading the
// manifest again. The error is the run's Portuguese refusal text.
[[nodiscard]] std::expected<ManifestClaims, std::string> check_manifest_signature(
    std::string_view public_key_base64, std::string_view signature_file, std::span<const std::byte> manifest,
    std::string_view game_id, std::chrono::sys_seconds now,
    std::optional<std::chrono::sys_seconds> newest_accepted,
    const std::array<unsigned char, 64>* manifest_blake2b512 = nullptr);

// The publication time of the newest manifest of `game_id` this folder accepted; nothing when it has none, or
// when its record cannot be read (only someone who can write the folder can damage it, and such a one needs
// no replayed manifest).
[[nodiscard]] std::optional<std::chrono::sys_seconds> newest_accepted(
    const std::filesystem::path& game_folder, std::string_view game_id);

// Records `claims` as the newest accepted manifest of its game, keeping the other games' lines: the record is
// written beside the old one, flushed to disk and renamed over it.
[[nodiscard]] bool record_accepted(const std::filesystem::path& game_folder, const ManifestClaims& claims,
                                   std::error_code& error);

// Whether an entry path names the record itself (or its replacement while it is written): such an entry is
// never checked, fetched, written or removed as a game file.
[[nodiscard]] bool names_accepted_record(std::string_view entry_path);

}  // namespace velmora::patcher
