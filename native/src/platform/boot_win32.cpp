#include <windows.h>

#include <chrono>
#include <string>

#include "velmora/platform/boot.h"

namespace velmora::platform {

std::string boot_identity() {
    // The time the system started, from the clock and the milliseconds since (sleep included), to the
    // minute: a clock set meanwhile may make it look like another start, which only ever costs what was
    // not flushed.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto started = std::chrono::duration_cast<std::chrono::minutes>(
        now - std::chrono::milliseconds(GetTickCount64()) + std::chrono::seconds(30));
    return "started-" + std::to_string(started.count());
}

}  // namespace velmora::platform
