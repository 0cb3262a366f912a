/*
 * Checks how an update manifest goes from JSON text to the download for one platform.
 * read_manifest() validates the document and normalises its version and date, then pick_platform()
 * takes an ordered list of keys and returns the matching url and signature. Some faults therefore
 * surface only in the second step. Error texts are compared word for word, except where a further
 * description follows.
 */
#include "velmora/updater/manifest.h"

#include <gtest/gtest.h>

namespace velmora::updater {
namespace {

// The leading "v" is dropped from the parsed version while the raw document keeps it. The date
// loses its trailing zeros and its zero offset turns into Z. With no platforms object, the entry
// comes from the top-level url and signature, whatever keys are asked for.
TEST(Manifest, ReadsTheFlatForm) {
    const auto manifest =
        read_manifest(R"({"version":"v0.2.0","notes":"Correções","pub_date":"2024-05-01T12:30:00.500+00:00",)"
                      R"("url":"http://h/l.deb","signature":"c2ln"})");
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest.value().version.text(), "0.2.0");
    EXPECT_EQ(manifest.value().notes, "Correções");
    EXPECT_EQ(manifest.value().pub_date, "2024-05-01T12:30:00.5Z");
    EXPECT_FALSE(manifest.value().platforms);
    EXPECT_EQ(manifest.value().raw["version"], "v0.2.0");
    const auto entry = pick_platform(manifest.value(), {"linux-x86_64-deb", "linux-x86_64"});
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry.value().url, "http://h/l.deb");
    EXPECT_EQ(entry.value().signature, "c2ln");
}

// The order of the keys asked for decides, not the order in the document: linux-x86_64 is listed
// first there, yet the deb entry wins. The nsis key is absent, so the second choice,
// windows-x86_64, is used.
TEST(Manifest, PicksTheFirstPlatformKeyPresent) {
    const auto manifest = read_manifest(R"({"version":"0.1.1","platforms":{)"
                                        R"("linux-x86_64":{"url":"u-plain","signature":"s-plain"},)"
                                        R"("linux-x86_64-deb":{"url":"u-deb","signature":"s-deb"},)"
                                        R"("windows-x86_64":{"url":"u-win","signature":"s-win"}}})");
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(pick_platform(manifest.value(), {"linux-x86_64-deb", "linux-x86_64"}).value().url, "u-deb");
    EXPECT_EQ(pick_platform(manifest.value(), {"windows-x86_64-nsis", "windows-x86_64"}).value().url,
              "u-win");

    const auto missing = pick_platform(manifest.value(), {"darwin-aarch64-app", "darwin-aarch64"});
    ASSERT_FALSE(missing.has_value());
    // The text lists the keys in the order they were tried.
    EXPECT_EQ(
        missing.error(),
        "None of the fallback platforms `[\"darwin-aarch64-app\", \"darwin-aarch64\"]` were found in the "
        "response `platforms` object");
}

TEST(Manifest, ReportsWhatIsWrong) {
    struct Case {
        std::string_view body;
        std::string_view error;  // the whole text, or its start when it ends in "..."
    };
    // A null version counts as missing, while a number is a type error. "2.0" is refused for
    // having two parts instead of three. When url and signature are both absent, url is the one
    // reported. 2023 is no leap year, so its 29 February fails on the day and not on the form.
    const Case cases[] = {
        {"not json", "the updater response is not valid JSON: ..."},
        {"", "the updater response is not valid JSON: ..."},
        {R"(["0.2.0"])", "invalid type: expected the updater response to be a JSON object"},
        {R"({"url":"u","signature":"s"})", "missing field `version`"},
        {R"({"version":null,"url":"u","signature":"s"})", "missing field `version`"},
        {R"({"version":2,"url":"u","signature":"s"})", "invalid type for `version`: expected a string"},
        {R"({"version":"2.0","url":"u","signature":"s"})", "invalid value for `version`: ..."},
        {R"({"version":"0.2.0","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"0.2.0","url":"u"})", "the `signature` field was not set on the updater response"},
        {R"({"version":"0.2.0"})", "the `url` field was not set on the updater response"},
        {R"({"version":"0.2.0","url":"u","signature":"s","pub_date":"yesterday"})",
         "invalid value for `pub_date`: expected a date of the form YYYY-MM-DD"},
        {R"({"version":"0.2.0","url":"u","signature":"s","pub_date":"2023-02-29T00:00:00Z"})",
         "invalid value for `pub_date`: the day is out of range for the month"},
        {R"({"version":"0.2.0","url":"u","signature":"s","notes":["a"]})",
         "invalid type for `notes`: expected a string"},
        {R"({"version":"0.2.0","platforms":[]})", "invalid type for `platforms`: expected an object"},
    };
    for (const auto& [body, error] : cases) {
        const auto manifest = read_manifest(body);
        ASSERT_FALSE(manifest.has_value()) << body;
        // The three dots are a marker, not part of the text: they are cut off before the
        // comparison, and the error must then be longer than what remains.
        if (error.ends_with("...")) {
            EXPECT_TRUE(manifest.error().starts_with(error.substr(0, error.size() - 3)))
                << body << " -> " << manifest.error();
            EXPECT_GT(manifest.error().size(), error.size() - 3) << "a description follows: " << body;
        } else {
            EXPECT_EQ(manifest.error(), error) << body;
        }
    }
}

// Reading succeeds although both entries are incomplete; an entry is checked only when it is
// picked. A fault in one platform's entry thus does not stop the others from updating.
TEST(Manifest, ChosenPlatformEntryMustBeComplete) {
    const auto manifest = read_manifest(
        R"({"version":"0.1.1","platforms":{"linux-x86_64":{"url":"u"},"windows-x86_64":{"signature":"s"}}})");
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(pick_platform(manifest.value(), {"linux-x86_64"}).error(),
              "the `signature` field was not set on the updater response");
    EXPECT_EQ(pick_platform(manifest.value(), {"windows-x86_64"}).error(),
              "the `url` field was not set on the updater response");
}

TEST(Manifest, NormalisesRfc3339DateTimes) {
    // Lower-case t and z become capitals, .120 is cut to .12 and .000 disappears. An offset of
    // -00:00 becomes Z, while other offsets are kept and not converted to UTC. The year 2000 is a
    // leap year because 400 divides it, and second 60 is accepted as a leap second.
    const std::pair<std::string_view, std::string_view> valid[] = {
        {"2024-05-01T12:30:00Z", "2024-05-01T12:30:00Z"},
        {"2024-05-01t12:30:00z", "2024-05-01T12:30:00Z"},
        {"2024-02-29T23:59:59.120+03:00", "2024-02-29T23:59:59.12+03:00"},
        {"2000-02-29T00:00:00.000-00:00", "2000-02-29T00:00:00Z"},
        {"2016-12-31T23:59:60-05:30", "2016-12-31T23:59:60-05:30"},
    };
    for (const auto& [text, normal] : valid) {
        const auto result = normalise_rfc3339(text);
        ASSERT_TRUE(result.has_value()) << text << ": " << result.error();
        EXPECT_EQ(result.value(), normal);
    }
    // Each text breaks one rule. 1900 is divisible by 100 but not by 400, so it has no 29
    // February. Hours end at 23, in the time as in the offset. A fraction needs at least one
    // digit, an offset needs its colon, a space cannot stand in for the T, and nothing may follow
    // the zone.
    for (const std::string_view text :
         {"2024-05-01", "2024-05-01T12:30:00", "2024-13-01T00:00:00Z", "1900-02-29T00:00:00Z",
          "2024-04-31T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z", "2024-05-01 12:30:00Z",
          "2024-05-01T12:30:00.Z", "2024-05-01T12:30:00+0200", "2024-05-01T12:30:00+24:00",
          "2024-05-01T12:30:00Zjunk", "24-05-01T12:30:00Z"}) {
        EXPECT_FALSE(normalise_rfc3339(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace velmora::updater
