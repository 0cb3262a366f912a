/*
 * Checks parse_version and the ordering of Version, on which the updater's choice between offering
 * and staying silent rests. Valid texts go through must_parse and are compared in pairs for rank
 * or equality, while malformed ones are given to parse_version directly and must be refused.
 */
#include "velmora/updater/version.h"

#include <gtest/gtest.h>

namespace velmora::updater {
namespace {

// Returns a default Version after a failed parse, so the test goes on to the remaining pairs with
// the failure already recorded.
Version must_parse(std::string_view text) {
    auto version = parse_version(text);
    EXPECT_TRUE(version.has_value()) << text << ": " << (version.has_value() ? "" : version.error());
    return version.has_value() ? version.value() : Version{};
}

TEST(Version, PrecedenceFollowsSemanticVersioning) {
    // Each version ranks strictly below the next one.
    const std::vector<std::string_view> ascending = {"0.1.0",
                                                     "0.1.1",
                                                     "0.2.0",
                                                     "0.10.0",
                                                     "1.0.0-alpha",
                                                     "1.0.0-alpha.1",
                                                     "1.0.0-alpha.beta",
                                                     "1.0.0-beta",
                                                     "1.0.0-beta.2",
                                                     "1.0.0-beta.11",
                                                     "1.0.0-rc.1",
                                                     "1.0.0",
                                                     "1.0.1",
                                                     "1.9.0",
                                                     "1.10.0",
                                                     "2.0.0",
                                                     "18446744073709551615.0.0"};
    // Compares neighbours in both directions, so an operator that always answers true, or one that
    // treats both as equal, fails.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(must_parse(ascending[i]), must_parse(ascending[i + 1]))
            << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(must_parse(ascending[i + 1]), must_parse(ascending[i]))
            << ascending[i + 1] << " > " << ascending[i];
    }
}

TEST(Version, EqualPrecedence) {
    // Any number of leading "v" is dropped, and build metadata does not take part in the
    // comparison.
    const std::vector<std::pair<std::string_view, std::string_view>> equal = {
        {"v0.1.0", "0.1.0"}, {"vvv0.1.0", "0.1.0"}, {"1.0.0+build.1", "1.0.0+build.2"}, {"1.0.0+x", "1.0.0"}};
    for (const auto& [a, b] : equal) {
        EXPECT_EQ(must_parse(a), must_parse(b)) << a << " == " << b;
    }
    // Equality ignores the build part, so the text is checked on its own: only the "v" is gone,
    // the rest is kept.
    EXPECT_EQ(must_parse("v1.2.3-rc.1+sha.5").text(), "1.2.3-rc.1+sha.5");
}

TEST(Version, RejectsWhatIsNotASemanticVersion) {
    // Nothing is trimmed or repaired: spaces, empty parts and leading zeros are refused, and so is
    // a capital "V". 18446744073709551616 is one more than 64 bits can hold and must fail instead
    // of wrapping round to 0.
    for (const std::string_view text :
         {"", "v", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.x", "1.2.3-", "1.2.3-alpha..1", "1.2.3-01",
          "1.2.3+", "1.2.3-al_pha", " 1.2.3", "1.2.3 ", "18446744073709551616.0.0", "V1.2.3"}) {
        EXPECT_FALSE(parse_version(text).has_value()) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace velmora::updater
