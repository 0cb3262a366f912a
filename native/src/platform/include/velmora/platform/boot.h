#pragma once

#include <string>

namespace velmora::platform {

// Names the system's current start: the same text until the computer is restarted, another one after. Empty
// when the system cannot tell. What a process wrote without flushing it is readable for as long as this
// stays the same, and may be lost (or read as zeros) once it changes.
[[nodiscard]] std::string boot_identity();

}  // namespace velmora::platform
