// Store files on Windows: the roaming application-data folder, and the replacement of a file through
// MoveFileExW when another program holds it.
// clang-format off
#include <winsock2.h>  // before windows.h, for Asio
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store_test_support.h"
#include "velmora/platform/data_dir.h"
#include "velmora/platform/system_error.h"
#include "velmora/store/store_registry.h"

namespace velmora::store {
namespace {

using testing::folder_entries;
using testing::read_file;

class WindowsStoreFileTest : public ::testing::Test, protected testing::StoreFixture {};

TEST(WindowsDataFolder, IsTheRoamingApplicationDataFolderInPlainForm) {
    const char* appdata = std::getenv("APPDATA");
    ASSERT_NE(appdata, nullptr);
    const std::filesystem::path folder = platform::app_data_dir();
    EXPECT_EQ(folder, std::filesystem::path(appdata) / "com.velmora.launcher");
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_FALSE(folder.wstring().starts_with(L"\\\\?\\")) << "no extended-length prefix";
}

TEST_F(WindowsStoreFileTest, SaveReplacesTheFileAndLeavesNoTemporaryFile) {
    auto registry = make_registry(data_dir());
    const auto id = registry->load("secure_session.json", manual_saves()).value();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(registry->set(id, "round", round).has_value());
        ASSERT_TRUE(registry->save(id).has_value());
        EXPECT_EQ(folder_entries(data_dir()), std::vector<std::string>{"secure_session.json"});
    }
    auto reader = make_registry(data_dir());
    EXPECT_EQ(reader->get(reader->load("secure_session.json").value(), "round").value(), Json(2));
}

// A program that holds the file open without letting others delete it stops the rename: the save fails
// with the system's text, the old file stays whole and the temporary file is gone.
TEST_F(WindowsStoreFileTest, FileHeldByAnotherProgramKeepsItsContent) {
    auto registry = make_registry(data_dir());
    const auto id = registry->load("secure_session.json", manual_saves()).value();
    ASSERT_TRUE(registry->set(id, "velmora_session", "antes").has_value());
    ASSERT_TRUE(registry->save(id).has_value());
    const auto file = data_dir() / "secure_session.json";
    const std::string before = read_file(file);

    const HANDLE holder = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(registry->set(id, "velmora_session", "depois").has_value());
    const auto saved = registry->save(id);
    CloseHandle(holder);

    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error() == platform::system_error_text(ERROR_ACCESS_DENIED) ||
                saved.error() == platform::system_error_text(ERROR_SHARING_VIOLATION))
        << saved.error();
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(folder_entries(data_dir()), std::vector<std::string>{"secure_session.json"});
    // The change stays in memory and reaches the file once it is free.
    ASSERT_TRUE(registry->save(id).has_value());
    auto reader = make_registry(data_dir());
    EXPECT_EQ(reader->get(reader->load("secure_session.json").value(), "velmora_session").value(),
              Json("depois"));
}

}  // namespace
}  // namespace velmora::store
