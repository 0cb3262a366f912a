#pragma once

// Addresses of a game's patch tree, as text; net::read_http_url turns them into the URL the server sees.

#include <string>
#include <string_view>

namespace velmora::patcher {

// server_base + "/patches/" + game_id, inserted as text without escaping.
[[nodiscard]] std::string patch_root(std::string_view server_base, std::string_view game_id);
// root + "/manifest.json".
[[nodiscard]] std::string manifest_address(std::string_view root);
// root + "/files/" + entry path exactly as the manifest gives it.
[[nodiscard]] std::string file_address(std::string_view root, std::string_view entry_path);

}  // namespace velmora::patcher
