#pragma once

// Where a download waits until it is whole: a partial file beside its target, named from the manifest entry
// so that a later run finds it again and continues it, and short enough for any file system whatever the
// length of the target's own name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// A partial of an entry without a digest has nothing but this record to tell its bytes from those a power cut
// left unwritten (zeros or older blocks, where the file system kept a length whose data never reached the
// disk): on which start of the system it was written, and how much of it is surely on the disk. Until the
// system restarts, every byte written is readable as written, a process killed meanwhile or not. Kept beside
// the partial, under its name and kRecordSuffix.
struct PartialRecord {
    std::string boot;          // platform::boot_identity() when the partial was written
    std::uint64_t synced = 0;  // bytes flushed to the disk, kept across a restart
};
inline constexpr std::string_view kRecordSuffix = ".kept";

[[nodiscard]] std::filesystem::path partial_record_path(const std::filesystem::path& partial);
// Replaces the record (written beside and renamed over it; first flushed when `flush`, so that it outlives a
// power cut); false when it could not be.
bool write_partial_record(const std::filesystem::path& partial, const PartialRecord& record, bool flush);
// The record beside `partial`, when there is one that can be read.
[[nodiscard]] std::optional<PartialRecord> read_partial_record(const std::filesystem::path& partial);
// How much of a partial of `size` bytes its record lets a continuation trust: all of it on the same start of
// the system, else what was flushed; nothing without a readable record.
[[nodiscard]] std::uint64_t trusted_partial_length(const std::filesystem::path& partial, std::uint64_t size);
// Removes a partial and its record.
void remove_partial(const std::filesystem::path& partial);

// Removes, from each of `folders`, the partial files whose names are not in `wanted` and those older than
// kPartialMaxAge, with their records, and records left without their partial. Folders that cannot be read are
// passed over; nothing else is touched.
void remove_stale_partials(const std::set<std::filesystem::path>& folders,
                           const std::set<std::string>& wanted);

}  // namespace velmora::patcher
