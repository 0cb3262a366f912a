#pragma once

// The engine's own small files in a game folder (the accepted manifest's record, the start-up check's
// records, a partial's record) are replaced through a file beside them, so that a write cut off by a crash or
// a full disk leaves the old file or none, never half of one. Private to the patcher.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "velmora/platform/file.h"

namespace velmora::patcher {

// Appended to the name of the file being replaced; one left by a write that was cut off is never needed
// again.
inline constexpr std::string_view kReplacementSuffix = ".new";

// Creates the file beside `file` (removing one a cut-off write left), lets `write` fill it, flushes it to the
// disk when `flush`, closes it and renames it over `file`. False, with `error`, when a step fails; the file
// beside is then removed and `file` is as it was.
[[nodiscard]] bool replace_beside(const std::filesystem::path& file, bool flush,
                                  const std::function<bool(platform::File&, std::error_code&)>& write,
                                  std::error_code& error);

// The whole of such a file as it is when opened; empty when it is missing, cannot be read, or holds more than
// `max_bytes`.
[[nodiscard]] std::optional<std::string> read_own_file(const std::filesystem::path& file,
                                                       std::uint64_t max_bytes);

}  // namespace velmora::patcher
