/*
 * Checks how entry paths from a manifest become paths on disk. is_plain_relative() must accept an
 * entry only if it names a file and stays below the folder; has_windows_hazard() must spot names
 * that Windows treats specially, which is_plain_relative() refuses there but accepts on Linux.
 * local_target() then joins folder and entry, taking both slashes as separators. The functions
 * work on text alone here, so no folder is needed.
 */
#include "velmora/patcher/local_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::patcher {
namespace {

TEST(IsPlainRelative, PassesOverEverythingThatLeavesTheFolder) {
    for (const std::string inside :
         {"L2.exe", "system/L2.exe", "system\\L2.exe", "a/./b", "..a/b", "my file.txt", ".hidden"}) {
        EXPECT_TRUE(is_plain_relative(inside)) << inside;
    }
    // Paths that name no file: the folder itself, or a folder in it.
    for (const std::string no_file : {"", ".", "./", "dir/", "dir\\", "dir/.", "a\\.", "./."}) {
        EXPECT_FALSE(is_plain_relative(no_file)) << no_file;
    }
    // The length 3 keeps the null byte in the last string; without it the text would end at "a"
    // and pass as an ordinary name.
    for (const std::string& outside :
         std::vector<std::string>{"../L2.exe", "..\\L2.exe", "..", "a/../b", R"(a\..\..\b)", "a/..",
                                  "/etc/passwd", "\\Windows\\x", R"(\\server\share\x)", "//server/share/x",
                                  R"(\\?\C:\x)", "C:\\Windows\\x", "c:x", "Z:/x", std::string("a\0b", 3)}) {
        EXPECT_FALSE(is_plain_relative(outside)) << outside;
    }
}

// Entries that name a device, a name Windows shortens, or an alternate data stream. On Windows they are
// passed over like ".."; on Linux they are ordinary names.
TEST(IsPlainRelative, WindowsHazardsArePassedOverOnWindowsOnly) {
    const std::vector<std::string> hazards = {
        "CON",
        "con",
        "PRN",
        "AUX",
        "NUL",
        "nul.txt",
        "Nul.tar.gz",
        "COM1",
        "com9.log",
        "LPT1",
        "lpt9",
        "system/CON",
        "a\\aux.dat\\b",
        "NUL /x",
        "con .txt",
        "file.",
        "system./L2.exe",
        "a\\b ",
        "dir /x",
        "L2.exe:stream",
        "system/L2.exe::$DATA",
        "ab:c/d",
        "..a/b..",
        "a/...",
    };
    // The hazard is reported on both systems; only the decision to pass the entry over depends on
    // the platform.
    for (const std::string& entry : hazards) {
        EXPECT_TRUE(has_windows_hazard(entry)) << entry;
#ifdef _WIN32
        EXPECT_FALSE(is_plain_relative(entry)) << entry;
#else
        EXPECT_TRUE(is_plain_relative(entry)) << entry;
#endif
    }
    // Near misses: a device name counts only as a whole name or before a dot, and the number after
    // COM must be a single digit from 1 up, so "CONSOLE", "COM0" and "COM10" are ordinary.
    const std::vector<std::string> ordinary = {
        "CONSOLE",    "console.txt", "COM0",  "COM10",   "LPT",           "xnul",        "NULL",
        "auxiliar/x", "a.b/c.d",     "a/./b", ".hidden", "system/L2.exe", "my file.txt", " lead",
    };
    for (const std::string& entry : ordinary) {
        EXPECT_FALSE(has_windows_hazard(entry)) << entry;
        EXPECT_TRUE(is_plain_relative(entry)) << entry;
    }
}

// The expected paths are written with "/" after the folder; Windows joins with "\".
TEST(LocalTarget, JoinsByTheWindowsRules) {
    // A folder that already ends in either slash gets no second one, and an empty folder leaves
    // the entry relative.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/games/l2", "system/L2.exe", "/games/l2/system/L2.exe"},
        {"/games/l2", "system\\L2.exe", "/games/l2/system/L2.exe"},
        {"/games/l2/", "a\\b/c", "/games/l2/a/b/c"},
        {"/games/l2\\", "x", "/games/l2\\x"},
        {"/games/my l2", "a b.txt", "/games/my l2/a b.txt"},
        {"", "system/L2.exe", "system/L2.exe"},
    };
    for (const auto& [folder, entry, expected] : cases) {
        std::string native = expected;
#ifdef _WIN32
        // Only the part after the folder is converted, since the folder is expected back just as
        // it was given.
        std::replace(native.begin() + static_cast<std::ptrdiff_t>(folder.size()), native.end(), '/', '\\');
#endif
        EXPECT_EQ(local_target(folder, entry).string(), native) << folder << " + " << entry;
    }
}

}  // namespace
}  // namespace velmora::patcher
