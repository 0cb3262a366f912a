// The patch manifest reader over any bytes: it must give a manifest or an error, never crash or throw.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmora/patcher/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto manifest = velmora::patcher::read_manifest(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (manifest && manifest->files.size() > size) {
        __builtin_trap();  // every entry takes at least a byte of the document
    }
    return 0;
}
