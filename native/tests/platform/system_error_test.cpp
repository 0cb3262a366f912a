// The system's own texts for error codes. The texts themselves differ between systems and languages (and
// between Wine and Windows), so only their form is checked, never their words.
#include "velmora/platform/system_error.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace velmora::platform {
namespace {

#ifdef _WIN32
// Wine's table lacks some codes that Windows has (740, elevation required), so these are common ones.
constexpr std::array<int, 6> kKnownCodes = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
                                            ERROR_ACCESS_DENIED,  ERROR_SHARING_VIOLATION,
                                            ERROR_ALREADY_EXISTS, ERROR_BAD_EXE_FORMAT};
// Bit 29 marks a code as an application's own: the system's table has no message for it.
constexpr int kCodeWithoutMessage = 0x2000ABCD;
#else
constexpr std::array<int, 5> kKnownCodes = {ENOENT, EACCES, ENOTDIR, EEXIST, EFBIG};
constexpr int kCodeWithoutMessage = 999999;
#endif

TEST(SystemErrorText, IsTheSystemsOneLineMessageFollowedByTheCode) {
    std::set<std::string> messages;
    for (const int code : kKnownCodes) {
        SCOPED_TRACE(code);
        const std::string message = system_message(code);
        ASSERT_FALSE(message.empty());
        EXPECT_FALSE(message.starts_with("Unknown error"));
        for (const char end : {' ', '\r', '\n'}) {
            EXPECT_NE(message.back(), end);
        }
        EXPECT_EQ(system_error_text(code), message + " (os error " + std::to_string(code) + ")");
        messages.insert(message);
    }
    EXPECT_EQ(messages.size(), kKnownCodes.size()) << "each code has a message of its own";
}

TEST(SystemErrorText, ACodeTheSystemHasNoMessageForFallsBack) {
    const std::string text = system_error_text(kCodeWithoutMessage);
    EXPECT_TRUE(text.starts_with("Unknown error")) << text;
    EXPECT_TRUE(text.ends_with(" (os error " + std::to_string(kCodeWithoutMessage) + ")")) << text;
}

}  // namespace
}  // namespace velmora::platform
