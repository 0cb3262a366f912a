#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

// The scripts every page gets before its own script runs, in order: the bridge first (the others call it),
// then the link handler, the alert and confirm replacements and the drag region. The bridge's slots are
// filled: the configuration with `page_config`, the channel with the text of the web view's own channel
// script (e.g. "/channel_webkit.js"). An error text when a script is missing from the build.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> injected_scripts(
    std::string_view channel_script, const nlohmann::json& page_config);

}  // namespace velmora::shell
