#pragma once

#include <string>
#include <string_view>

#include "velmora/shell/asset_table.h"

namespace velmora::shell {

// The answer to one request of the web view to the local origin.
struct AssetReply {
    bool found = false;
    std::string key;           // the table key that answered, e.g. "/index.html"
    std::string content_type;  // "text/html", "image/png", ...
    std::string body;          // decompressed bytes
    std::string error;         // "asset not found: <path>" when nothing answered
};

// Answers a request path ("", "/", "/assets/a%20b.png"): percent-decoded, with fall-backs to
// name.html, name/index.html and finally index.html. Decompresses on every call; nothing is cached.
[[nodiscard]] AssetReply serve_asset(const AssetTable& table, std::string_view request_path);

// "%20" -> " ". Malformed escapes are kept as they are.
[[nodiscard]] std::string percent_decode(std::string_view text);

// Text kinds by the name's extension, images by their first bytes.
[[nodiscard]] std::string content_type_for(std::string_view name, std::string_view bytes);

}  // namespace velmora::shell
