/*
 * Turns Windows error codes into UTF-8 text, either the bare system wording or the wording
 * followed by the number, as in "(os error 5)".
 */
#include <windows.h>

#include "velmora/platform/system_error.h"

namespace velmora::platform {

namespace {

std::string to_utf8(const wchar_t* text, int length) {
    // The first call only measures; the explicit length keeps a terminator out of the count.
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

std::string system_message(int code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores its own allocation in `buffer`, hence the cast;
    // LocalFree must release it after the copy.
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        // The message table has no entry for this code.
        return "Unknown error";
    }
    std::string text = to_utf8(buffer, static_cast<int>(length));
    LocalFree(buffer);
    // System messages usually end in a line break, which would split the text from the appended
    // code.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

std::string system_error_text(int code) {
    return system_message(code) + " (os error " + std::to_string(code) + ")";
}

int last_system_error() {
    return static_cast<int>(GetLastError());
}

}  // namespace velmora::platform
