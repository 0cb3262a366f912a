#pragma once

// Addresses of a game's patch tree, and the reader that turns address text into the URL the server sees.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::patcher {

// server_base + "/patches/" + game_id, inserted as text without escaping.
[[nodiscard]] std::string patch_root(std::string_view server_base, std::string_view game_id);
// root + "/manifest.json".
[[nodiscard]] std::string manifest_address(std::string_view root);
// root + "/files/" + entry path exactly as the manifest gives it.
[[nodiscard]] std::string file_address(std::string_view root, std::string_view entry_path);

// Reads `text` as an http (or https) URL by the WHATWG URL rules and gives its serialisation: surrounding
// blanks and inner tabs and line breaks dropped, "\" read as "/", "." and ".." segments (also written %2e)
// resolved, what a path, query or fragment cannot hold percent-encoded as UTF-8 bytes, a default port
// dropped, the host in lower case (IPv4 and IPv6 hosts in canonical form). Empty when the text is not an http
// URL or its host is not an ASCII name or an IP address.
[[nodiscard]] std::optional<std::string> read_http_url(std::string_view text);

}  // namespace velmora::patcher
