/*
 * Worker threads take entries from a shared queue and settle each as current or stale, from an
 * earlier check's record where that suffices and otherwise by hashing the file. The constructor
 * sorts the queue and starts the threads; is_current() blocks until the entry it is asked about
 * has its answer. One mutex guards the queue position, the answers and the awaited index, while
 * the files are examined outside it.
 */
#include "folder_check.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "check_records.h"
#include "velmora/patcher/file_digest.h"
#include "velmora/patcher/local_path.h"
#include "velmora/platform/file.h"

namespace velmora::patcher {

HashedEntryCheck::HashedEntryCheck(std::string_view game_dir, const std::vector<ServerFile>& entries,
                                   std::vector<std::size_t> indices, std::size_t threads,
                                   const CheckRecords* trusted, RecordTrust trust, CheckRecords* fresh)
    : game_dir_(game_dir),
      entries_(entries),
      trusted_(trusted),
      trust_(trust),
      fresh_(fresh),
      order_(std::move(indices)),
      answers_(entries.size(), Answer::pending) {
    // Positions are sorted, not entries: sizes 5, 90, 90 at indices 0, 1, 2 give the order 1, 2,
    // 0.
    std::ranges::stable_sort(
        order_, [this](std::size_t a, std::size_t b) { return entries_[a].size > entries_[b].size; });
    if (threads == 0) {
        threads = std::max(1U, std::thread::hardware_concurrency());
    }
    // No more threads than files; with no indices none start.
    threads = std::min(threads, order_.size());
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this](const std::stop_token& stop) { work(stop); });
    }
}

HashedEntryCheck::~HashedEntryCheck() {
    for (auto& thread : threads_) {
        thread.request_stop();
    }
    // The jthreads join as they are destroyed, before the state they use goes.
    threads_.clear();
}

// One caller at a time: awaited_ holds a single index and the worker wakes a single waiter. An
// index that was not given to the constructor stays pending, so the wait would not end.
bool HashedEntryCheck::is_current(std::size_t index) {
    std::unique_lock lock(mutex_);
    // Set under the same lock as the test of the answer, so a worker either has answered already
    // or sees that it must notify.
    awaited_ = index;
    answered_.wait(lock, [&] { return answers_[index] != Answer::pending; });
    awaited_.reset();
    return answers_[index] == Answer::current;
}

void HashedEntryCheck::work(const std::stop_token& stop) {
    std::vector<std::byte> buffer(kDigestReadSize);
    for (;;) {
        std::size_t index = 0;
        {
            const std::lock_guard lock(mutex_);
            if (stop.stop_requested() || next_ == order_.size()) {
                return;
            }
            index = order_[next_++];
        }
        const ServerFile& entry = entries_[index];
        bool current = false;
        try {
            current = examine(entry, buffer);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a digest that cannot be made finds the file changed
        }
        bool awaited = false;
        {
            const std::lock_guard lock(mutex_);
            answers_[index] = current ? Answer::current : Answer::stale;
            awaited = awaited_ == index;
        }
        if (awaited) {
            answered_.notify_one();
        }
    }
}

bool HashedEntryCheck::examine(const ServerFile& entry, std::span<std::byte> buffer) {
    const std::filesystem::path target = local_target(game_dir_, entry.path);
    // Called only once entry.hash is known to hold a value.
    const auto note_current = [&](const platform::FileStamp& stamp) {
        if (fresh_ != nullptr && !recently_changed(stamp)) {
            fresh_->record(entry.path, *entry.hash, stamp);
        }
    };
    std::error_code error;
    // A file its record settles is not opened: a look at its stamp is all it costs.
    if (trusted_ != nullptr && entry.hash && trusted_->knows(entry.path)) {
        if (const auto seen = platform::file_stamp(target, error)) {
            if (trusted_->shows_changed(entry.path, *entry.hash, *seen)) {
                return false;
            }
            // With RecordTrust::changed a matching record is not enough, and the file is read
            // below.
            if (trust_ == RecordTrust::changed_and_current &&
                trusted_->trusts(entry.path, *entry.hash, *seen)) {
                note_current(*seen);
                return true;
            }
        }
    }
    platform::File input = platform::File::open_for_reading(target, error);
    if (!input.is_open()) {
        return false;
    }
    // Taken before the bytes are read: a change while they are read shows in the next run's stamp.
    const auto stamp = input.stamp(error);
    const auto digest = file_digest(input, error, buffer);
    // An entry without a hash also ends here, as stale.
    if (!digest || digest != entry.hash) {
        return false;
    }
    if (stamp) {
        note_current(*stamp);
    }
    return true;
}

}  // namespace velmora::patcher
