#include <fstream>
#include <string>

#include "velmora/platform/boot.h"

namespace velmora::platform {

std::string boot_identity() {
#if defined(__linux__)
    // A random identifier the kernel draws at each start.
    std::ifstream input("/proc/sys/kernel/random/boot_id");
    std::string identity;
    std::getline(input, identity);
    return input ? identity : std::string();
#else
    return {};
#endif
}

}  // namespace velmora::platform
