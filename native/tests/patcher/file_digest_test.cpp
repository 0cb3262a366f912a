/*
 * Runs file_digest on real files in a temporary folder and compares the text or the error code it
 * gives. One test feeds it contents of several lengths and expects the digest with no error set;
 * the other expects an empty result with the system's reason in the error code, which differs by
 * platform for a folder and a locked file.
 */
#include "velmora/patcher/file_digest.h"

#include <gtest/gtest.h>
#ifdef _WIN32
// clang-format off
#include <winsock2.h>  // before windows.h, for the test server
#include <windows.h>
// clang-format on
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "patch_fixture.h"

namespace velmora::patcher {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FileDigest, GivesLowerCaseSha256OfTheBytes) {
    TempDir temp;
    std::string large;
    for (int i = 0; i < 300000; ++i) {
        // The i / 256 term shifts each run of 256 bytes against the one before: byte 0 is 0, byte
        // 256 is 1792 + 1, which wraps to 1. Neighbouring runs repeated or swapped would therefore
        // change the digest.
        large += static_cast<char>(i * 7 + i / 256);
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(kDigestReadSize, 'a'), testing::sha256_hex(std::string(kDigestReadSize, 'a'))},
        {large, testing::sha256_hex(large)},
    };
    int index = 0;
    for (const auto& [content, expected] : cases) {
        const auto file = temp.path() / ("f" + std::to_string(index++));
        write_file(file, content);
        std::error_code error;
        const auto digest = file_digest(file, error);
        // Stops here on failure, since the next check dereferences the optional.
        ASSERT_TRUE(digest.has_value()) << error.message();
        EXPECT_EQ(*digest, expected) << content.size() << " bytes";
        EXPECT_FALSE(error);
    }
}

TEST(FileDigest, FailsWhenTheFileCannotBeRead) {
    TempDir temp;
    std::error_code error;
    EXPECT_FALSE(file_digest(temp.path() / "missing", error).has_value());
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);

#ifdef _WIN32
    EXPECT_FALSE(file_digest(temp.path(), error).has_value());  // a folder cannot be opened as a file
    EXPECT_EQ(error.value(), ERROR_ACCESS_DENIED);

    // Another program holds the file open without sharing it.
    const auto locked = temp.path() / "locked";
    write_file(locked, "secret");
    // Share mode 0 refuses every other open until the handle is closed, so the digest is tried
    // before CloseHandle.
    const HANDLE holder =
        CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(file_digest(locked, error).has_value());
    CloseHandle(holder);
    EXPECT_EQ(error.value(), ERROR_SHARING_VIOLATION);
#else
    EXPECT_FALSE(file_digest(temp.path(), error).has_value());  // a folder opens but cannot be read
    EXPECT_EQ(error, std::errc::is_a_directory);

    if (geteuid() != 0) {  // root reads anything
        const auto locked = temp.path() / "locked";
        write_file(locked, "secret");
        // Mode 0 takes reading from the owner too, so the content has to be written first.
        chmod(locked.c_str(), 0);
        EXPECT_FALSE(file_digest(locked, error).has_value());
        EXPECT_EQ(error, std::errc::permission_denied);
    }
#endif
}

}  // namespace
}  // namespace velmora::patcher
