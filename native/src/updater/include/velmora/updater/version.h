#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::updater {

// A semantic version (MAJOR.MINOR.PATCH[-pre.release][+build]) ordered by semantic-version precedence:
// pre-releases come before their release, identifiers compare numerically when both are numeric, and
// build metadata takes no part in the order.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::string build;

    // The canonical text, without a leading "v".
    [[nodiscard]] std::string text() const;

    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    // Equal precedence, so "1.0.0+a" == "1.0.0+b".
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Reads a version; any number of leading "v" characters are ignored. The error describes what is wrong.
[[nodiscard]] std::expected<Version, std::string> parse_version(std::string_view text);

}  // namespace velmora::updater
