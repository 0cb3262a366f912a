#pragma once

#include "velmora/shell/asset_table.h"

namespace velmora::shell {

// The launcher's page, compiled in from the page folder at build time.
[[nodiscard]] const AssetTable& page_assets();

}  // namespace velmora::shell
