#pragma once

#include "velmora/shell/asset_table.h"

namespace velmora::shell {

// The scripts injected into every page load, compiled in from the shell's scripts folder.
[[nodiscard]] const AssetTable& shell_scripts();
// The application icons, compiled in from the icons folder.
[[nodiscard]] const AssetTable& icon_assets();

}  // namespace velmora::shell
