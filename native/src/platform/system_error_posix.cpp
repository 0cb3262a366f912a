/*
 * Turns system error codes into text for messages, either the bare wording or the wording followed
 * by the number, as in "(os error 2)".
 */
#include <cerrno>
#include <cstring>

#include "velmora/platform/system_error.h"

namespace velmora::platform {

std::string system_message(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    std::string text = strerror_r(code, buffer, sizeof buffer);
#else
    // This variant returns a status, so the buffer is read only when that is zero.
    std::string text = strerror_r(code, buffer, sizeof buffer) == 0 ? buffer : "Unknown error";
#endif
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

std::string system_error_text(int code) {
    return system_message(code) + " (os error " + std::to_string(code) + ")";
}

int last_system_error() {
    // Later library calls may overwrite errno, so read it straight after the failing call.
    return errno;
}

}  // namespace velmora::platform
