#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::store {

[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Empty when `text` is not canonical padded base64.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmora::store
