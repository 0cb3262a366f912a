/*
 * Compares the table from fixture_assets() with the fixture folder on disk, then checks how
 * serve_asset turns request paths into table keys. Table lookup takes exact keys, while
 * serve_asset on top of it decodes escapes, tolerates a trailing slash and falls back to other
 * pages. Slots map keys to numbered streams, and files with equal bytes share a stream. A second
 * table without an index page shows what happens when the last fallback is gone.
 */
#include "velmora/shell/asset_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "velmora/shell/asset_handler.h"

namespace velmora::shell {
const AssetTable& fixture_assets();
const AssetTable& fixture_assets_without_index();
}  // namespace velmora::shell

namespace {

namespace fs = std::filesystem;
using velmora::shell::fixture_assets;
using velmora::shell::serve_asset;

constexpr std::string_view kFixtures = VELMORA_SHELL_FIXTURES;

// Binary mode keeps line endings as they are, so sizes and bytes compare exactly. A file that
// cannot be opened reads as an empty string.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetTable, EveryFileOfTheFolderIsFoundWithItsExactBytes) {
    const auto& table = fixture_assets();
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(kFixtures))) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ++files;
        // Keys are rooted at the folder with forward slashes on every platform and keep spaces
        // unescaped, as in "/assets/with space.png".
        const std::string key = "/" + entry.path().lexically_relative(fs::path(kFixtures)).generic_string();
        const auto reply = serve_asset(table, key);
        ASSERT_TRUE(reply.found) << key;
        // A found reply alone proves little, because a missing path is answered with the index
        // page; the key shows that no fallback took place.
        EXPECT_EQ(reply.key, key);
        EXPECT_EQ(reply.body, file_bytes(entry.path())) << key;
    }
    // The loop catches files the table lacks; the equal count catches slots that have no file.
    EXPECT_EQ(table.slots.size(), files);
}

TEST(AssetTable, LookupIsExactAndCaseSensitive) {
    const auto& table = fixture_assets();
    EXPECT_NE(table.find("/index.html"), nullptr);
    // Near misses of a real key. serve_asset accepts "" and "/index.html/" as the index page, but
    // the table itself must not.
    for (const char* absent : {"/INDEX.html", "index.html", "/index.htm", "/index.html/", "", "/assets"}) {
        EXPECT_EQ(table.find(absent), nullptr) << absent;
    }
}

TEST(AssetTable, IdenticalFilesShareOneStream) {
    const auto& table = fixture_assets();
    const auto* icon = table.find("/assets/copy-of-icon.png");
    const auto* spaced = table.find("/assets/with space.png");
    const auto* styles = table.find("/styles.css");
    ASSERT_TRUE(icon && spaced && styles);
    EXPECT_EQ(icon->stream, spaced->stream);
    EXPECT_NE(icon->stream, styles->stream);
    std::set<std::uint32_t> streams;
    for (const auto& slot : table.slots) {
        streams.insert(slot.stream);
    }
    // The slots use as many different streams as the table holds, so no stream is left without a
    // slot; having fewer streams than slots then proves the sharing.
    EXPECT_EQ(streams.size(), table.streams.size());
    EXPECT_LT(table.streams.size(), table.slots.size());
}

struct RequestCase {
    const char* path;
    const char* key;
    const char* content_type;
};

class AssetRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(AssetRequest, AnswersWithTheRightAssetAndType) {
    const RequestCase& c = GetParam();
    const auto reply = serve_asset(fixture_assets(), c.path);
    ASSERT_TRUE(reply.found) << reply.error;
    EXPECT_EQ(reply.key, c.key);
    EXPECT_EQ(reply.content_type, c.content_type);
    // The leading slash has to go: joining a path with "/index.html" would discard the fixture
    // folder and read from the root.
    EXPECT_EQ(reply.body, file_bytes(fs::path(kFixtures) / std::string(c.key).substr(1)));
}

// Besides direct hits, the cases cover the fallbacks: "/about" finds "/about.html", "/docs" finds
// "/docs/index.html", and "/%64ocs/" does too, since %64 decodes to "d".
INSTANTIATE_TEST_SUITE_P(
    Paths, AssetRequest,
    testing::Values(RequestCase{"", "/index.html", "text/html"},  // the bare origin
                    RequestCase{"/", "/index.html", "text/html"},
                    RequestCase{"/index.html", "/index.html", "text/html"},
                    RequestCase{"/index.html/", "/index.html", "text/html"},
                    // A missing image falls back to the page entry, served as HTML.
                    RequestCase{"/assets/missing.png", "/index.html", "text/html"},
                    RequestCase{"/assets/fundo-l2.jpg", "/assets/fundo-l2.jpg", "image/jpeg"},
                    RequestCase{"/assets/with%20space.png", "/assets/with space.png", "image/png"},
                    RequestCase{"/assets/with space.png", "/assets/with space.png", "image/png"},
                    // Images are typed by their bytes, not by their names.
                    RequestCase{"/assets/png-named.jpg", "/assets/png-named.jpg", "image/png"},
                    RequestCase{"/assets/logo.svg", "/assets/logo.svg", "image/svg+xml"},
                    RequestCase{"/styles.css", "/styles.css", "text/css"},
                    RequestCase{"/main.js", "/main.js", "text/javascript"},
                    RequestCase{"/about", "/about.html", "text/html"},
                    RequestCase{"/docs", "/docs/index.html", "text/html"},
                    RequestCase{"/docs/", "/docs/index.html", "text/html"},
                    RequestCase{"/%64ocs/", "/docs/index.html", "text/html"}),
    [](const testing::TestParamInfo<RequestCase>& case_info) {
        // GoogleTest wants unique names of letters, digits and underscores. The index keeps them
        // unique and non-empty: "" becomes "0_" and "/docs/" becomes "14__docs_".
        std::string name = std::to_string(case_info.index) + "_";
        for (const char c : std::string(case_info.param.path)) {
            // The cast matters because isalnum is undefined for negative char values.
            name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
        }
        return name;
    });

TEST(AssetRequestFailure, WithoutAnIndexPageAMissingPathIsAnError) {
    const auto& table = velmora::shell::fixture_assets_without_index();
    const auto found = serve_asset(table, "/logo.svg");
    EXPECT_TRUE(found.found);
    // The error quotes the path as it was requested, with %20 still escaped.
    const auto missing = serve_asset(table, "/nothing%20here");
    EXPECT_FALSE(missing.found);
    EXPECT_EQ(missing.error, "asset not found: /nothing%20here");
    EXPECT_TRUE(missing.body.empty());
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsMalformedOnes) {
    // A malformed escape keeps its percent sign and decoding resumes at the next character: in
    // "%%41" the first sign stays and "%41" still becomes "A".
    const std::pair<const char*, const char*> cases[] = {
        {"a%20b", "a b"},   {"%C3%A7", "\xc3\xa7"}, {"100%", "100%"},   {"%4", "%4"},
        {"%zz%41", "%zzA"}, {"%2F", "/"},           {"plain", "plain"}, {"%%41", "%A"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(velmora::shell::percent_decode(in), out) << in;
    }
}

}  // namespace
