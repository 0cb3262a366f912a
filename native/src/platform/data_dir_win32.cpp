/*
 * Names the application's folder inside the user's roaming application data, without creating it.
 */
#include <shlobj.h>
#include <windows.h>

#include "velmora/app/config.h"
#include "velmora/platform/data_dir.h"

namespace velmora::platform {

std::filesystem::path app_data_dir() {
    PWSTR folder = nullptr;
    std::filesystem::path base;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder))) {
        base = folder;
    }
    // The system allocated the string; base already holds a copy.
    CoTaskMemFree(folder);
    return base / std::string(config::kIdentifier);
}

}  // namespace velmora::platform
