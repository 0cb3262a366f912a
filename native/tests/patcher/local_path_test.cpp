#include "velmora/patcher/local_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::patcher {
namespace {

TEST(IsPlainRelative, PassesOverEverythingThatLeavesTheFolder) {
    for (const std::string inside : {"L2.exe", "system/L2.exe", "system\\L2.exe", "a/./b", "..a/b..", "a/...",
                                     "my file.txt", ".hidden"}) {
        EXPECT_TRUE(is_plain_relative(inside)) << inside;
    }
    // Paths that name no file: the folder itself, or a folder in it.
    for (const std::string no_file : {"", ".", "./", "dir/", "dir\\", "dir/.", "a\\.", "./."}) {
        EXPECT_FALSE(is_plain_relative(no_file)) << no_file;
    }
    for (const std::string& outside :
         std::vector<std::string>{"../L2.exe", "..\\L2.exe", "..", "a/../b", R"(a\..\..\b)", "a/..",
                                  "/etc/passwd", "\\Windows\\x", R"(\\server\share\x)", "//server/share/x",
                                  R"(\\?\C:\x)", "C:\\Windows\\x", "c:x", "Z:/x", std::string("a\0b", 3)}) {
        EXPECT_FALSE(is_plain_relative(outside)) << outside;
    }
}

TEST(LocalTarget, JoinsByTheWindowsRulesWithSlashesOnLinux) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/games/l2", "system/L2.exe", "/games/l2/system/L2.exe"},
        {"/games/l2", "system\\L2.exe", "/games/l2/system/L2.exe"},
        {"/games/l2/", "a\\b/c", "/games/l2/a/b/c"},
        {"/games/l2\\", "x", "/games/l2\\x"},
        {"/games/my l2", "a b.txt", "/games/my l2/a b.txt"},
        {"", "system/L2.exe", "system/L2.exe"},
    };
    for (const auto& [folder, entry, expected] : cases) {
        EXPECT_EQ(local_target(folder, entry).string(), expected) << folder << " + " << entry;
    }
}

}  // namespace
}  // namespace velmora::patcher
