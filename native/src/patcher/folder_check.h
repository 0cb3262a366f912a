#pragma once

// The digests of the verification pass, on one thread per processor core. The threads take the entries
// largest first (by their listed size), so that a big file does not start last and keep the pass waiting
// alone at its end; the run takes the answers in manifest order, entry by entry, as it sends its events.
// Private to the patcher.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check_records.h"
#include "velmora/patcher/manifest.h"

namespace velmora::patcher {

// What the records of earlier checks settle without reading a file.
enum class RecordTrust : std::uint8_t {
    changed,              // a file whose record still holds, of other content than listed, is changed
    changed_and_current,  // ... and one whose record still holds, with the listed digest, is current
};

class HashedEntryCheck {
  public:
    // Starts examining entries[i] for every i in `indices` (entries with a hash and a plain relative path).
    // `threads` 0: one per processor core.
    // `fresh` receives the stamp of every file found current; a file whose stamp `trusted` still holds is
    // settled by its record as `trust` says, without being read. Both outlive the check.
    HashedEntryCheck(std::string_view game_dir, const std::vector<ServerFile>& entries,
                     std::vector<std::size_t> indices, std::size_t threads = 0,
                     const CheckRecords* trusted = nullptr, RecordTrust trust = RecordTrust::changed,
                     CheckRecords* fresh = nullptr);
    // Stops the threads after the files in hand.
    ~HashedEntryCheck();
    HashedEntryCheck(const HashedEntryCheck&) = delete;
    HashedEntryCheck& operator=(const HashedEntryCheck&) = delete;

    // Whether entries[index] (one of `indices`) is current: its file's digest equals its hash. Waits for the
    // answer.
    [[nodiscard]] bool is_current(std::size_t index);

  private:
    enum class Answer : std::uint8_t { pending, current, stale };
    void work(const std::stop_token& stop);

    [[nodiscard]] bool examine(const ServerFile& entry, std::span<std::byte> buffer);

    std::string game_dir_;
    const std::vector<ServerFile>& entries_;
    const CheckRecords* trusted_;
    RecordTrust trust_;
    CheckRecords* fresh_;
    std::vector<std::size_t> order_;  // largest first
    std::mutex mutex_;                // guards everything below
    std::condition_variable answered_;
    std::size_t next_ = 0;  // the next position of order_ to examine
    // The entry is_current() waits for, if it waits: only that answer wakes it, not each of thousands.
    std::optional<std::size_t> awaited_;
    std::vector<Answer> answers_;
    std::vector<std::jthread> threads_;  // last: started once everything above exists
};

}  // namespace velmora::patcher
