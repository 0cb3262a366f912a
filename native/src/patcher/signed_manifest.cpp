/*
 * Decides whether a signed manifest may be used for a game and remembers the publication time of
 * the one accepted. A signature's trusted comment and a line of the game folder's record share one
 * text format, so the same writer and reader serve both. A caller passes the time from
 * newest_accepted to check_manifest_signature, and hands the claims it returns to record_accepted,
 * since the check itself stores nothing.
 */
#include "velmora/patcher/signed_manifest.h"

#include <array>
#include <charconv>
#include <map>
#include <vector>

#include "replace_beside.h"
#include "velmora/patcher/local_path.h"
#include "velmora/platform/file.h"
#include "velmora/signing/minisign.h"

namespace velmora::patcher {

namespace fs = std::filesystem;
namespace chrono = std::chrono;

namespace {

// First word of signature comments and record lines alike; changing it makes the existing ones
// unreadable.
constexpr std::string_view kCommentTag = "velmora-manifest";
// The record holds a line per game; more than this is not a record of ours.
constexpr std::size_t kMaxRecordBytes = std::size_t{64} * 1024;

// Exactly `width` decimal digits.
std::optional<int> read_digits(std::string_view text, std::size_t width) {
    // The fixed width also bounds the value: callers ask for at most 4 digits, so the int below
    // cannot overflow.
    if (text.size() != width) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Pads with zeros on the left and never shortens: 7 at width 2 takes one digit, so 2 - 1 = 1 zero
// goes first and gives "07", while 12345 at width 4 stays whole.
void append_digits(std::string& out, long long value, int width) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(static_cast<std::size_t>(std::max<long long>(0, width - (end - digits.data()))), '0');
    out.append(digits.data(), end);
}

// Space, "=" and line ends are refused, so an id that passes cannot break the space-separated
// comment or the one-line-per-game record.
bool is_game_id(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// "key=value" with this key; the value after "=".
std::optional<std::string_view> value_of(std::string_view part, std::string_view key) {
    // The size is tested before the index, so a bare "game" is refused without reading past its
    // end; "game=" gives an empty value.
    if (!part.starts_with(key) || part.size() <= key.size() || part[key.size()] != '=') {
        return std::nullopt;
    }
    return part.substr(key.size() + 1);
}

// Empty parts are kept: "a  b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views into `text`, whose characters must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(end + 1);
    }
}

std::string refusal(std::string_view why) {
    return "Manifesto recusado: " + std::string(why) + ".";
}

// The record's lines, by game id; lines that are not claims are dropped.
std::map<std::string, ManifestClaims, std::less<>> read_record(const fs::path& game_folder) {
    std::map<std::string, ManifestClaims, std::less<>> claims_by_game;
    const auto text = read_own_file(game_folder / kAcceptedManifestName, kMaxRecordBytes);
    // A missing, unreadable or oversized record counts as an empty one.
    if (!text) {
        return claims_by_game;
    }
    for (const std::string_view line : split(*text, '\n')) {
        if (auto claims = read_trusted_comment(line)) {
            // The key needs its own copy because the claims, id included, are moved into the
            // value. When a game has two lines, the later one wins.
            std::string game_id = claims->game_id;
            claims_by_game.insert_or_assign(std::move(game_id), std::move(*claims));
        }
    }
    return claims_by_game;
}

}  // namespace

// Splits the time into a calendar day and the rest of that day: 86461 seconds after the epoch is
// day 1 plus 61 seconds, written 1970-01-02T00:01:01Z. Rounding down keeps the clock part from
// going negative before 1970.
std::string utc_text(chrono::sys_seconds time) {
    const auto day = chrono::floor<chrono::days>(time);
    const chrono::year_month_day date(day);
    const chrono::hh_mm_ss clock(time - day);
    std::string out;
    append_digits(out, static_cast<int>(date.year()), 4);
    out += '-';
    append_digits(out, static_cast<unsigned>(date.month()), 2);
    out += '-';
    append_digits(out, static_cast<unsigned>(date.day()), 2);
    out += 'T';
    append_digits(out, clock.hours().count(), 2);
    out += ':';
    append_digits(out, clock.minutes().count(), 2);
    out += ':';
    append_digits(out, clock.seconds().count(), 2);
    out += 'Z';
    return out;
}

// Reads back what utc_text writes for four-digit years; other offsets, fractions of a second and
// missing zeros are refused.
std::optional<chrono::sys_seconds> read_utc_text(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    const auto year = read_digits(text.substr(0, 4), 4);
    const auto month = read_digits(text.substr(5, 2), 2);
    const auto day = read_digits(text.substr(8, 2), 2);
    const auto hours = read_digits(text.substr(11, 2), 2);
    const auto minutes = read_digits(text.substr(14, 2), 2);
    const auto seconds = read_digits(text.substr(17, 2), 2);
    // The clock ranges are tested by hand because date.ok() below covers only the calendar; a leap
    // second written as 60 is refused.
    if (!year || !month || !day || !hours || !minutes || !seconds || *hours > 23 || *minutes > 59 ||
        *seconds > 59) {
        return std::nullopt;
    }
    const chrono::year_month_day date{chrono::year(*year), chrono::month(static_cast<unsigned>(*month)),
                                      chrono::day(static_cast<unsigned>(*day))};
    // Refuses days the calendar lacks, such as month 13 or 29 February 2023.
    if (!date.ok()) {
        return std::nullopt;
    }
    return chrono::sys_days(date) + chrono::hours(*hours) + chrono::minutes(*minutes) +
           chrono::seconds(*seconds);
}

// The order and spacing of the fields must match read_trusted_comment, which finds them by
// position.
std::string trusted_comment(const ManifestClaims& claims) {
    return std::string(kCommentTag) + " game=" + claims.game_id + " published=" + utc_text(claims.published) +
           " expires=" + utc_text(claims.expires);
}

std::optional<ManifestClaims> read_trusted_comment(std::string_view comment) {
    const auto parts = split(comment, ' ');
    // Exactly four parts: a doubled space or an added field makes the whole comment unreadable.
    if (parts.size() != 4 || parts[0] != kCommentTag) {
        return std::nullopt;
    }
    const auto game_id = value_of(parts[1], "game");
    const auto published_text = value_of(parts[2], "published");
    const auto expires_text = value_of(parts[3], "expires");
    if (!game_id || !published_text || !expires_text || !is_game_id(*game_id)) {
        return std::nullopt;
    }
    const auto published = read_utc_text(*published_text);
    const auto expires = read_utc_text(*expires_text);
    // The expiry must come strictly after publication; equal times are refused.
    if (!published || !expires || *expires <= *published) {
        return std::nullopt;
    }
    return ManifestClaims{std::string(*game_id), *published, *expires};
}

// The signature is verified first because the game, expiry and age tests rely on claims taken from
// the comment it covers. Without `newest_accepted` the age test is skipped.
std::expected<ManifestClaims, std::string> check_manifest_signature(
    std::string_view public_key_base64, std::string_view signature_file, std::span<const std::byte> manifest,
    std::string_view game_id, chrono::sys_seconds now, std::optional<chrono::sys_seconds> newest_accepted,
    const std::array<unsigned char, 64>* manifest_blake2b512) {
    // Any of the listed keys will do (two while the publisher moves to a new one); the failure told is that
    // of a key the signature names, when one does.
    std::expected<std::string, std::string> comment = std::unexpected("no patch-signing public key");
    for (const std::string_view key : split(public_key_base64, ' ')) {
        // Doubled spaces or an empty key list give empty parts; if no key is left, the starting
        // error stands and the manifest is refused.
        if (key.empty()) {
            continue;
        }
        auto verified = signing::verify_minisign_file(
            key, signature_file, manifest,
            {.subject = "manifest", .data = "the manifest", .key = "patch-signing"}, manifest_blake2b512);
        // This matches the verifier's wording. If that wording changed, a different failure might
        // be told, but acceptance would not change.
        const bool names_another_key =
            !verified && verified.error().find("signed with another key") != std::string::npos;
        // A mismatched key's failure only replaces the starting "no ..." text, while a success or
        // any other failure replaces what is held. With a bad signature under the first key and a
        // mismatch under the second, the first message is kept.
        if (verified || !names_another_key || comment.error().starts_with("no ")) {
            comment = std::move(verified);
        }
        if (comment) {
            break;
        }
    }
    if (!comment) {
        return std::unexpected(refusal("assinatura inválida (" + comment.error() + ")"));
    }
    const auto claims = read_trusted_comment(*comment);
    if (!claims) {
        return std::unexpected(
            refusal("assinatura inválida (the trusted comment does not name a game, a publication time and "
                    "an expiry)"));
    }
    if (claims->game_id != game_id) {
        return std::unexpected(refusal("a assinatura é de outro jogo (" + claims->game_id + ")"));
    }
    // A signature is already expired at the very second it names.
    if (claims->expires <= now) {
        return std::unexpected(refusal("a assinatura expirou em " + utc_text(claims->expires)));
    }
    // Only a strictly older manifest is refused, so the one accepted last can be checked again.
    if (newest_accepted && claims->published < *newest_accepted) {
        return std::unexpected(refusal("publicado em " + utc_text(claims->published) +
                                       ", mais antigo que o já aceito nesta pasta (" +
                                       utc_text(*newest_accepted) + ")"));
    }
    return *claims;
}

// Gives nothing when the record has no readable line for this game, which is how a first
// acceptance looks.
std::optional<chrono::sys_seconds> newest_accepted(const fs::path& game_folder, std::string_view game_id) {
    const auto claims_by_game = read_record(game_folder);
    const auto found = claims_by_game.find(game_id);
    if (found == claims_by_game.end()) {
        return std::nullopt;
    }
    return found->second.published;
}

// Rewrites the whole record so that other games keep their lines. This game's line is replaced
// without comparing dates, so the claims should already have passed check_manifest_signature.
bool record_accepted(const fs::path& game_folder, const ManifestClaims& claims, std::error_code& error) {
    auto claims_by_game = read_record(game_folder);
    claims_by_game.insert_or_assign(claims.game_id, claims);
    std::string text;
    for (const auto& [game, accepted] : claims_by_game) {
        text += trusted_comment(accepted);
        text += '\n';
    }

    // Flushing before the rename keeps a crash from leaving the new name on contents that never
    // reached the disk.
    return replace_beside(
        game_folder / kAcceptedManifestName, true,
        [&text](platform::File& file, std::error_code& write_error) {
            return file.write_all(std::as_bytes(std::span(text)), write_error);
        },
        error);
}

// Both slash kinds separate parts, whatever the platform: "./.\" before the record's name still
// matches, while "data/" before it does not.
bool names_accepted_record(std::string_view entry_path) {
    // Any "." parts before the name still leave it in the game folder itself.
    const auto separator = entry_path.find_last_of("/\\");
    if (separator != std::string_view::npos) {
        for (const std::string_view part : split(entry_path.substr(0, separator), '/')) {
            for (const std::string_view piece : split(part, '\\')) {
                // Empty pieces come from doubled or leading separators and do not count as a
                // folder.
                if (!piece.empty() && piece != ".") {
                    return false;
                }
            }
        }
    }
    const std::string_view name =
        separator == std::string_view::npos ? entry_path : entry_path.substr(separator + 1);
    // The replacement's name is reserved too, because replace_beside deletes and recreates that
    // file at each acceptance.
    const std::string replacement = std::string(kAcceptedManifestName) + std::string(kReplacementSuffix);
    return same_name_ignoring_case(name, kAcceptedManifestName) || same_name_ignoring_case(name, replacement);
}

}  // namespace velmora::patcher
