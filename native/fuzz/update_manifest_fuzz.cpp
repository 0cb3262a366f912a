// The update manifest reader, and the platform choice and page offer made from what it read.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmora/updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto manifest = velmora::updater::read_manifest(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (manifest) {
        (void)velmora::updater::pick_platform(*manifest, {"linux-x86_64-deb", "linux-x86_64"});
        (void)manifest->raw.dump();  // what the page is handed
    }
    return 0;
}
