// What the store leaves on disk for other users and after crashes: private modes, no orphans, and a
// hostile file that cannot bring the launcher down.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "store_test_support.h"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using testing::folder_entries;
using testing::write_file;

#ifndef _WIN32
// File modes are POSIX; on Windows the user's profile folder keeps the store's files private.
unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777U;
}
#endif

class StoreSafetyTest : public ::testing::Test, protected testing::StoreFixture {};

#ifndef _WIN32
TEST_F(StoreSafetyTest, SessionFileKeyFileAndDataFolderAreForTheUserAlone) {
    const mode_t old_mask = ::umask(0022);  // the usual mask, which leaves new files readable by all
    auto registry = make_registry(data_dir());
    const auto id = registry->load("secure_session.json", manual_saves());
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_TRUE(registry->set(id.value(), "velmora_session", "token").has_value());
    ASSERT_TRUE(registry->save(id.value()).has_value());
    ::umask(old_mask);

    EXPECT_EQ(mode_of(data_dir()), 0700U);
    EXPECT_EQ(mode_of(data_dir() / "secure_session.json"), 0600U);
    EXPECT_EQ(mode_of(key_file()), 0600U);
}
#endif

TEST_F(StoreSafetyTest, OrphanedTemporaryFilesOfEarlierSavesAreRemovedAtLoad) {
    // What saves cut short by a kill leave behind, beside files that are not the store's to remove.
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    for (const char* orphan : {".secure_session.json.tmp-0a1b2c3d", ".secure_session.json.tmp-ffffffff"}) {
        write_file(data_dir() / orphan, "{\"velmora_session\":");
        fs::last_write_time(data_dir() / orphan, old);
    }
    // A save of another launcher window may be under way right now: a fresh temporary file is left alone.
    write_file(data_dir() / ".secure_session.json.tmp-12345678", "{");
    write_file(data_dir() / ".other.json.tmp-0a1b2c3d", "{}");
    fs::last_write_time(data_dir() / ".other.json.tmp-0a1b2c3d", old);
    write_file(data_dir() / "secure_session.json.tmp-notes", "kept");

    auto registry = make_registry(data_dir());
    ASSERT_TRUE(registry->load("secure_session.json").has_value());

    auto names = folder_entries(data_dir());
    std::ranges::sort(names);
    EXPECT_EQ(names,
              (std::vector<std::string>{".other.json.tmp-0a1b2c3d", ".secure_session.json.tmp-12345678",
                                        "secure_session.json.tmp-notes"}));
}

TEST_F(StoreSafetyTest, DeeplyNestedOrOutOfRangeFileOpensEmpty) {
    for (const std::string& text : {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
                                    std::string("{\"a\":1e999}")}) {
        write_file(data_dir() / "secure_session.json", text);
        auto registry = make_registry(data_dir());
        const auto id = registry->load("secure_session.json");
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(registry->length(id.value()).value(), 0u) << text.substr(0, 20);
    }
}

}  // namespace
}  // namespace velmora::store
