#pragma once

// The reader that turns address text into the URL an HTTP server sees, after the WHATWG URL Standard:
// only the parts an http URL can hold.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::net {

// Reads `text` as an http (or https) URL by the WHATWG URL rules and gives its serialisation: surrounding
// blanks and inner tabs and line breaks dropped, "\" read as "/", "." and ".." segments (also written %2e)
// resolved, what a path, query or fragment cannot hold percent-encoded as UTF-8 bytes, a default port
// dropped, the host in lower case (IPv4 and IPv6 hosts in canonical form). Empty when the text is not an http
// URL or its host is not an ASCII name or an IP address.
[[nodiscard]] std::optional<std::string> read_http_url(std::string_view text);

}  // namespace velmora::net
