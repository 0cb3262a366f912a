#pragma once

// What the system said of each file the last verification found current: the start-up check that follows a
// game's selection trusts a file whose size, modification time, change time and identity are still those
// recorded, with the manifest's digest unchanged, and reads only the others. Every check takes a file whose
// record still holds, but with another digest than the manifest's, as changed without reading it: what it
// holds is about to be rebuilt or replaced and judged by the listed digest then. Kept in the game folder as
// kCheckRecordsName, a JSON document:
//   {"format":"velmora-verified-1","files":[{"path":P,"hash":H,"size":N,"modified_ns":N,"changed_ns":N,
//    "device":N,"file_id":N},...]}
// A missing, foreign (other format) or damaged file holds no records, so every file is read. Private to the
// patcher.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "velmora/platform/file.h"

namespace velmora::patcher {

// Neither a partial's name (".velmora-" + 32 hex digits + ".part") nor anything a manifest may list: a
// manifest entry of this name is passed over.
inline constexpr std::string_view kCheckRecordsName = ".velmora-verified.json";
// Larger record files are not read (about 200 bytes per file).
inline constexpr std::uintmax_t kMaxCheckRecordsBytes = std::uintmax_t{64} << 20;

// Whether an entry path names the record file (in any letter case, at the top of the game folder).
[[nodiscard]] bool names_check_records(std::string_view entry_path);

// A file changed this recently may change again within the same tick of its clock, leaving its stamp as it
// was: it is not recorded, and the next check reads it again. A stamp of whole seconds may come from a file
// system that counts in steps of one or two seconds; a stamp finer than that comes from a clock whose ticks
// are a few milliseconds apart (the kernel's coarse clock, Windows' system time).
inline constexpr std::chrono::seconds kSettleTime{2};
inline constexpr std::chrono::milliseconds kFineSettleTime{100};
// How long until a file with this stamp has settled; zero once it has. A time that lies ahead of the clock is
// as recent as it gets: such a file is never recorded, whatever one waits.
[[nodiscard]] std::chrono::nanoseconds time_to_settle(const platform::FileStamp& stamp);
[[nodiscard]] inline bool recently_changed(const platform::FileStamp& stamp) {
    return time_to_settle(stamp).count() > 0;
}

class CheckRecords {
  public:
    // The records of `game_folder`'s file; none when it is missing, foreign or damaged.
    [[nodiscard]] static CheckRecords load(const std::filesystem::path& game_folder);

    // Whether `path` has a record at all.
    [[nodiscard]] bool knows(const std::string& path) const;
    // Whether the file of `path` may be taken as current without reading it: its record has the digest
    // `hash` and the file still has the recorded stamp.
    [[nodiscard]] bool trusts(const std::string& path, const std::string& hash,
                              const platform::FileStamp& now) const;
    // Whether the file of `path` may be taken as changed without reading it: it still has the recorded stamp,
    // and what it held then had another digest than `hash`.
    [[nodiscard]] bool shows_changed(const std::string& path, const std::string& hash,
                                     const platform::FileStamp& now) const;

    // The digest the record of `path` names, while the file still has the recorded stamp; empty otherwise.
    [[nodiscard]] std::optional<std::string> recorded_hash(const std::string& path,
                                                           const platform::FileStamp& now) const;

    // Notes a file found current with `stamp` taken before it was read. Safe from several threads.
    void record(const std::string& path, const std::string& hash, const platform::FileStamp& stamp);

    // Drops every record but those of the paths `keep` takes.
    void keep_only(const std::function<bool(const std::string& path)>& keep);

    // Whether both hold the same records, none being empty: the folder's file need not be written again.
    [[nodiscard]] bool same_as(const CheckRecords& other) const;

    // Replaces the folder's record file with these records (removes it when there are none). False when it
    // cannot be written.
    bool save(const std::filesystem::path& game_folder) const;

  private:
    struct Record {
        std::string hash;
        platform::FileStamp stamp;
        bool operator==(const Record&) const = default;
    };
    std::map<std::string, Record> records_;
    // Movable with the records. Shared by readers: a check's threads, one per core, look up every file they
    // examine in the records it trusts.
    std::unique_ptr<std::shared_mutex> mutex_ = std::make_unique<std::shared_mutex>();
};

}  // namespace velmora::patcher
