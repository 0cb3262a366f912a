/*
 * Parses, prints and orders semantic versions. parse_version() cuts the text from the back, first
 * build metadata, then the pre-release, then the three numbers, and reports the first part that
 * breaks the rules. The comparison relies on what parsing guarantees, above all that numeric
 * pre-release identifiers have no leading zeros. A Version filled in by hand has to keep to the
 * same rules.
 */
#include "velmora/updater/version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace velmora::updater {
namespace {

// Empty text does not count as digits, so "1..2" fails in parse_number().
bool is_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier(std::string_view text) {
    return !text.empty() &&
           text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
               std::string_view::npos;
}

// Splits `text` at `separator`; empty parts are kept so that "1..2" is caught.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        // When no separator is left, `at` is npos and substr takes the whole rest. There is always
        // at least one part, even for empty text.
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view what) {
    if (!is_digits(text)) {
        return std::unexpected("invalid " + std::string(what) + " number `" + std::string(text) +
                               "`: expected digits");
    }
    // "0" alone is fine, "01" is not.
    if (text.size() > 1 && text.front() == '0') {
        return std::unexpected("invalid leading zero in " + std::string(what) + " number `" +
                               std::string(text) + "`");
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only digits get this far, so a failure means a value above 18446744073709551615, the largest
    // 64-bit number.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::unexpected("value of " + std::string(what) + " number `" + std::string(text) +
                               "` is too large");
    }
    return value;
}

// Orders two pre-release identifiers. Numeric ones are compared as text, so they may be longer
// than any integer type holds: "9" comes before "10" by length, and "10" before "11" by digits. A
// numeric identifier ranks below one with letters, so "1" comes before "alpha".
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_numeric = is_digits(a);
    const bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // No leading zeros, so the longer number is the greater one.
        if (a.size() != b.size()) {
            return a.size() <=> b.size();
        }
        return a <=> b;
    }
    if (a_numeric != b_numeric) {
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a <=> b;
}

}  // namespace

// Rebuilds the text from the fields, so parsing "v1.2.0-rc.1+7" and printing it gives
// "1.2.0-rc.1+7".
std::string Version::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) {
        out += (i == 0 ? "-" : ".") + pre_release[i];
    }
    if (!build.empty()) {
        out += "+" + build;
    }
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (const auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        order != 0) {
        return order;
    }
    // A version without a pre-release ranks above any of its pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const auto common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const auto order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) {
            return order;
        }
    }
    // With all shared identifiers equal, the longer list ranks higher: 1.0.0-alpha comes before
    // 1.0.0-alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

std::expected<Version, std::string> parse_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::unexpected("empty string, expected a semver version");
    }
    Version version;
    // Build metadata must go first because it may contain a dash: in "1.0.0+a-b" the dash does not
    // start a pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const auto build = text.substr(plus + 1);
        for (const auto part : split(build, '.')) {
            if (!is_identifier(part)) {
                return std::unexpected("invalid build metadata `" + std::string(build) + "`");
            }
        }
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first dash separates; later ones belong to the identifier, so "1.0.0-x-y" has the
    // single identifier "x-y".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        const auto pre = text.substr(dash + 1);
        for (const auto part : split(pre, '.')) {
            // compare_identifier() depends on this refusal of leading zeros. Build metadata is
            // never compared and may have them.
            if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part.front() == '0')) {
                return std::unexpected("invalid pre-release identifier in `" + std::string(pre) + "`");
            }
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) {
        return std::unexpected("unexpected version core `" + std::string(text) +
                               "`, expected major.minor.patch");
    }
    const std::string_view names[] = {"major", "minor", "patch"};
    // Runs parallel to `names`: the same index picks the text, its name for the error and the
    // field to fill.
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto number = parse_number(core[i], names[i]);
        if (!number.has_value()) {
            return std::unexpected(number.error());
        }
        *fields[i] = number.value();
    }
    return version;
}

}  // namespace velmora::updater
