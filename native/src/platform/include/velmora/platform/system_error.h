#pragma once

#include <string>
#include <system_error>

#include "velmora/error.h"

namespace velmora::platform {

// The operating system's one-line message for an error code, without trailing blanks or line
// breaks (strerror on POSIX, the system message table on Windows).
[[nodiscard]] std::string system_message(int code);

// "<system message> (os error N)": how every system failure is described to the player.
[[nodiscard]] std::string system_error_text(int code);

// A system failure as an Error: the code in std::system_category and system_error_text(code).
[[nodiscard]] inline velmora::Error system_failure(int code) {
    return {std::error_code(code, std::system_category()), system_error_text(code), {}};
}

// The calling thread's last system error code (errno on POSIX, GetLastError on Windows).
[[nodiscard]] int last_system_error();

}  // namespace velmora::platform
