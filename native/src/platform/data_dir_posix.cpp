/*
 * Chooses the folder for the application's data without creating it: XDG_DATA_HOME when that is an
 * absolute path, otherwise .local/share under the home folder, with the identifier added.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "velmora/app/config.h"
#include "velmora/platform/data_dir.h"

namespace velmora::platform {

std::filesystem::path app_data_dir() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        // An empty HOME counts as unset; the user database is asked next.
        if (home == nullptr || home[0] == '\0') {
            const passwd* entry = getpwuid(getuid());
            home = entry != nullptr ? entry->pw_dir : "/tmp";
        }
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / std::string(config::kIdentifier);
}

}  // namespace velmora::platform
