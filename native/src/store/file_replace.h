#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace velmora::store {

// Replaces `file` with `content` so that a crash or a full disk never leaves it half written: the
// text goes to a temporary file in the same folder, is flushed to disk and renamed over `file`.
// The folder must exist. A failure leaves `file` as it was, removes the temporary file and gives
// the system's error text.
[[nodiscard]] std::expected<void, std::string> replace_file_contents(const std::filesystem::path& file,
                                                                     std::string_view content);

}  // namespace velmora::store
