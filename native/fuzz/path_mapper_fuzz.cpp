// The mapping of manifest entry paths into the game folder: whatever a manifest names, an entry that
// passes the plain-relative test must land inside the game folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/patcher/local_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view entry(reinterpret_cast<const char*>(data), size);
    if (!velmora::patcher::is_plain_relative(entry)) {
        return 0;
    }
    const std::string folder = "/games/velmora";
    const std::string target = velmora::patcher::local_target(folder, entry).lexically_normal().string();
    if (target.size() <= folder.size() + 1 || target.compare(0, folder.size() + 1, folder + "/") != 0 ||
        target.back() == '/') {
        __builtin_trap();  // outside the folder, the folder itself, or a folder in it rather than a file
    }
    return 0;
}
