/*
 * Reads the updater's JSON response into a Manifest and picks the download for one platform.
 * read_manifest() checks nesting, parses, then validates version, notes and date, and stops at the
 * first problem with a text error. A response has one of two shapes: a `platforms` object keyed by
 * platform, or a flat one with `url` and `signature` at the top level. The flat entry is validated
 * while reading, whereas pick_platform() validates a keyed entry when it is chosen.
 */
#include "velmora/updater/manifest.h"

#include <array>
#include <cstdint>

#include "velmora/json_depth.h"

namespace velmora::updater {
namespace {

using json = nlohmann::json;

constexpr std::string_view kUrlNotSet = "the `url` field was not set on the updater response";
constexpr std::string_view kSignatureNotSet = "the `signature` field was not set on the updater response";

// A fixed-width run of digits at `at`, or -1.
int digits_at(std::string_view text, std::size_t at, std::size_t width) {
    // This test also protects the callers: a result of 0 or more proves that the text reaches at
    // least at + width characters.
    if (at + width > text.size()) {
        return -1;
    }
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        // Cannot overflow, as the callers ask for at most four digits.
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Century years count only when 400 divides them: 2000 is a leap year, 1900 is not.
bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must already be within 1 to 12, since it indexes the table; the caller checks it first.
int days_in_month(int year, int month) {
    constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Holds for 0 to 99 only; a larger value would give a first character that is not a digit.
std::string two_digits(int value) {
    return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// An optional text member: absent and null both mean "not given".
std::expected<std::optional<std::string>, std::string> optional_text(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return std::optional<std::string>();
    }
    if (!found->is_string()) {
        return std::unexpected(std::string("invalid type for `") + name + "`: expected a string");
    }
    return std::optional<std::string>(found->get<std::string>());
}

// Reads `url` and `signature` from an object, which may be a platform entry or the whole flat
// response. A member of the wrong type is reported before a missing one, so a numeric signature is
// named even when the url is absent.
std::expected<PlatformEntry, std::string> read_entry(const json& object) {
    if (!object.is_object()) {
        return std::unexpected("invalid type for a platform entry: expected an object");
    }
    auto url = optional_text(object, "url");
    if (!url.has_value()) {
        return std::unexpected(url.error());
    }
    auto signature = optional_text(object, "signature");
    if (!signature.has_value()) {
        return std::unexpected(signature.error());
    }
    std::optional<std::string>& url_text = url.value();
    std::optional<std::string>& signature_text = signature.value();
    if (!url_text) {
        return std::unexpected(std::string(kUrlNotSet));
    }
    if (!signature_text) {
        return std::unexpected(std::string(kSignatureNotSet));
    }
    return PlatformEntry{std::move(*url_text), std::move(*signature_text)};
}

}  // namespace

// Checks a date and time and rewrites it in one form: capital T and Z, no trailing zeros in the
// fraction, and a zero offset as Z. "2024-02-29t08:05:09.500+00:00" becomes
// "2024-02-29T08:05:09.5Z". Other offsets are kept and the time is not converted to UTC.
std::expected<std::string, std::string> normalise_rfc3339(std::string_view text) {
    const int year = digits_at(text, 0, 4);
    const int month = digits_at(text, 5, 2);
    const int day = digits_at(text, 8, 2);
    // The number tests must come first: a valid day proves ten characters, which makes text[4] and
    // text[7] safe to read.
    if (year < 0 || month < 0 || day < 0 || text[4] != '-' || text[7] != '-') {
        return std::unexpected("expected a date of the form YYYY-MM-DD");
    }
    if (month < 1 || month > 12) {
        return std::unexpected("the month is out of range");
    }
    if (day < 1 || day > days_in_month(year, month)) {
        return std::unexpected("the day is out of range for the month");
    }
    if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) {
        return std::unexpected("expected `T` between the date and the time");
    }
    const int hour = digits_at(text, 11, 2);
    const int minute = digits_at(text, 14, 2);
    const int second = digits_at(text, 17, 2);
    // In the same way, valid seconds prove 19 characters before text[13] and text[16] are read.
    if (hour < 0 || minute < 0 || second < 0 || text[13] != ':' || text[16] != ':') {
        return std::unexpected("expected a time of the form hh:mm:ss");
    }
    // 60 is a leap second.
    if (hour > 23 || minute > 59 || second > 60) {
        return std::unexpected("the time is out of range");
    }
    std::size_t at = 19;
    std::string fraction;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += text[at++];
        }
        if (fraction.empty()) {
            return std::unexpected("expected digits after the decimal point");
        }
        // ".500" shrinks to ".5", and ".000" to nothing, in which case the point is left out below
        // as well.
        while (!fraction.empty() && fraction.back() == '0') {
            fraction.pop_back();
        }
    }
    if (at >= text.size()) {
        return std::unexpected("the time offset is missing");
    }
    std::string offset;
    if ((text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
        offset = "Z";
    } else if (text[at] == '+' || text[at] == '-') {
        const int offset_hour = digits_at(text, at + 1, 2);
        const int offset_minute = digits_at(text, at + 4, 2);
        // Valid offset minutes prove that at + 3 is inside the text. The last test requires the
        // offset to end the text.
        if (offset_hour < 0 || offset_minute < 0 || text[at + 3] != ':' || at + 6 != text.size()) {
            return std::unexpected("expected a time offset of the form +hh:mm");
        }
        if (offset_hour > 23 || offset_minute > 59) {
            return std::unexpected("the time offset is out of range");
        }
        // "-00:00" also becomes Z.
        offset = offset_hour == 0 && offset_minute == 0
                     ? "Z"
                     : std::string(1, text[at]) + two_digits(offset_hour) + ":" + two_digits(offset_minute);
    } else {
        return std::unexpected("unexpected trailing characters");
    }
    std::string out(text.substr(0, 10));
    out += "T" + two_digits(hour) + ":" + two_digits(minute) + ":" + two_digits(second);
    if (!fraction.empty()) {
        out += "." + fraction;
    }
    return out + offset;
}

std::expected<Manifest, std::string> read_manifest(std::string_view body) {
    // Runs on the raw text, before the parser builds anything from it.
    if (nests_deeper_than(body)) {
        return std::unexpected("the updater response is nested deeper than " + std::to_string(kMaxJsonDepth) +
                               " levels");
    }
    Manifest manifest;
    try {
        manifest.raw = json::parse(body);
    } catch (const json::exception& error) {
        // Any failure of the parse, a number outside the range of a double (out_of_range) included.
        std::string_view what = error.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " tag.
        if (const auto tag_end = what.find("] "); tag_end != std::string_view::npos) {
            // The 2 is the length of "] ", so the message begins right after the tag.
            what.remove_prefix(tag_end + 2);
        }
        return std::unexpected("the updater response is not valid JSON: " + std::string(what));
    }
    // Refers to the value inside `manifest`, so `raw` must stay where it is until the last field
    // is read.
    const json& document = manifest.raw;
    if (!document.is_object()) {
        return std::unexpected("invalid type: expected the updater response to be a JSON object");
    }

    auto version_text = optional_text(document, "version");
    if (!version_text.has_value()) {
        return std::unexpected(version_text.error());
    }
    const std::optional<std::string>& version_field = version_text.value();
    if (!version_field) {
        return std::unexpected("missing field `version`");
    }
    auto version = parse_version(*version_field);
    if (!version.has_value()) {
        return std::unexpected("invalid value for `version`: " + version.error());
    }
    manifest.version = std::move(version).value();

    auto notes = optional_text(document, "notes");
    if (!notes.has_value()) {
        return std::unexpected(notes.error());
    }
    manifest.notes = std::move(notes).value();

    auto pub_date = optional_text(document, "pub_date");
    if (!pub_date.has_value()) {
        return std::unexpected(pub_date.error());
    }
    // The date is optional, but one that is given and malformed fails the whole manifest.
    if (const std::optional<std::string>& date_field = pub_date.value()) {
        auto normal = normalise_rfc3339(*date_field);
        if (!normal.has_value()) {
            return std::unexpected("invalid value for `pub_date`: " + normal.error());
        }
        manifest.pub_date = std::move(normal).value();
    }

    if (const auto platforms = document.find("platforms");
        platforms != document.end() && !platforms->is_null()) {
        if (!platforms->is_object()) {
            return std::unexpected("invalid type for `platforms`: expected an object");
        }
        // Stored without looking at the entries, so a malformed entry for another platform does
        // not block this one. A top-level `url` is ignored in this shape.
        manifest.platforms = *platforms;
    } else {
        // A null `platforms` is treated like an absent one and also leads here.
        auto flat = read_entry(document);
        if (!flat.has_value()) {
            return std::unexpected(flat.error());
        }
        manifest.flat = std::move(flat).value();
    }
    return manifest;
}

// The first key found wins, so callers list the most specific first. If that entry is malformed
// its error is returned, and later keys are not tried.
std::expected<PlatformEntry, std::string> pick_platform(const Manifest& manifest,
                                                        const std::vector<std::string>& platform_keys) {
    if (!manifest.platforms) {
        // read_manifest() has filled `flat` whenever `platforms` is unset, and it serves every
        // key.
        return manifest.flat;
    }
    for (const auto& key : platform_keys) {
        if (const auto entry = manifest.platforms->find(key); entry != manifest.platforms->end()) {
            return read_entry(*entry);
        }
    }
    // Lists the keys for the message, for example ["windows-x86_64-nsis", "windows-x86_64"].
    std::string tried = "[";
    for (std::size_t i = 0; i < platform_keys.size(); ++i) {
        tried += (i == 0 ? "\"" : ", \"") + platform_keys[i] + "\"";
    }
    tried += "]";
    return std::unexpected("None of the fallback platforms `" + tried +
                           "` were found in the response `platforms` object");
}

}  // namespace velmora::updater
