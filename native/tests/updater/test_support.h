#pragma once

// Shared by the updater tests: temporary folders, minisign keys and signatures made by the real tool.

#include <cstddef>
#include <string_view>
#include <vector>

#include "velmora/testing/minisign_key.h"
#include "velmora/testing/temp_dir.h"

namespace velmora::updater::testing {

inline std::vector<std::byte> bytes_of(std::string_view text) {
    const auto* data = reinterpret_cast<const std::byte*>(text.data());
    return {data, data + text.size()};
}

using velmora::testing::base64;
using velmora::testing::MinisignKey;
using velmora::testing::read_text;
using velmora::testing::run;
using velmora::testing::TempDir;
using velmora::testing::tool_path;
using velmora::testing::wait_for_output;
using velmora::testing::write_text;

}  // namespace velmora::updater::testing
