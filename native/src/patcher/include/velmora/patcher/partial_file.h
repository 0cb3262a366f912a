#pragma once

// Where a download waits until it is whole: a partial file beside its target, named from the manifest entry
// so that a later run finds it again and continues it, and short enough for any file system whatever the
// length of the target's own name.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "velmora/patcher/manifest.h"

namespace velmora::patcher {

inline constexpr std::string_view kPartialPrefix = ".velmora-";
inline constexpr std::string_view kPartialSuffix = ".part";
// A partial this old is no longer trusted to be a prefix of anything published.
inline constexpr std::chrono::hours kPartialMaxAge{24 * 7};

// ".velmora-" + 32 hex digits + ".part", from the entry's path and its published content (its hash, or its
// size when it has none): the same on every run while the entry stays the same.
[[nodiscard]] std::string partial_name(const ServerFile& entry);

// Whether a file name has the form of partial_name().
[[nodiscard]] bool is_partial_name(std::string_view file_name);

// Removes, from each of `folders`, the partial files whose names are not in `wanted` and those older than
// kPartialMaxAge. Folders that cannot be read are passed over; nothing else is touched.
void remove_stale_partials(const std::set<std::filesystem::path>& folders,
                           const std::set<std::string>& wanted);

}  // namespace velmora::patcher
