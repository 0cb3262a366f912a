#include "write_behind.h"

#include <system_error>
#include <utility>

namespace velmora::patcher {

WriteBehind::WriteBehind(platform::File& file, Sha256* hash, SyncedCallback on_synced,
                         std::uint64_t sync_every)
    : file_(file), hash_(hash), on_synced_(std::move(on_synced)), sync_every_(sync_every) {
    filling_.reserve(kChunk);
    try {
        thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch)
        // The system gives no more threads: each chunk is then written as it is handed over, by the caller.
    }
}

WriteBehind::~WriteBehind() {
    (void)finish();
}

bool WriteBehind::add(std::span<const std::byte> piece) {
    if (!filling_.empty() && filling_.size() + piece.size() > kChunk) {
        hand_over();
    }
    filling_.insert(filling_.end(), piece.begin(), piece.end());
    return !failed_;
}

bool WriteBehind::finish() {
    if (!thread_.joinable()) {
        write(filling_);  // what is left, without a thread (after one has ended, nothing is)
    } else {
        if (!filling_.empty()) {
            hand_over();
        }
        {
            const std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    if (flusher_.joinable()) {
        flusher_.join();
    }
    return !failed_;
}

void WriteBehind::write(std::vector<std::byte>& chunk) {
    if (!failed_ && !chunk.empty()) {
        std::error_code error;
        if (file_.write_all(chunk, error)) {
            if (hash_ != nullptr) {
                (void)hash_->update(chunk);  // a failed hash shows as a digest that cannot be given
            }
            if (also_feed_) {
                also_feed_(chunk);
            }
            unsynced_ += chunk.size();
            written_ += chunk.size();
            if (unsynced_ >= sync_every_) {
                unsynced_ = 0;
                flush_beside();
            }
        } else {
            failed_ = true;
        }
    }
    chunk.clear();
}

void WriteBehind::flush(std::uint64_t covered) {
    // A failed flush counts as a failed write: the system may have dropped the pages it could not write, and
    // a later flush would then succeed over bytes that never reached the disk.
    std::error_code error;
    if (!file_.sync(error)) {
        failed_ = true;
    } else if (on_synced_ && !failed_) {
        on_synced_(covered);
    }
}

void WriteBehind::flush_beside() {
    // On a thread of its own, so that writing goes on meanwhile; the one before has long ended by now.
    if (flusher_.joinable()) {
        flusher_.join();
    }
    const std::uint64_t covered = written_;
    try {
        flusher_ = std::thread([this, covered] { flush(covered); });
    } catch (const std::system_error&) {
        flush(covered);
    }
}

void WriteBehind::hand_over() {
    if (!thread_.joinable()) {
        write(filling_);
        return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_.size() < kWaitingChunks; });
    waiting_.push_back(std::move(filling_));
    if (spare_.empty()) {
        filling_ = {};
        filling_.reserve(kChunk);
    } else {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
    }
    lock.unlock();
    changed_.notify_all();
}

void WriteBehind::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
        if (waiting_.empty()) {
            return;
        }
        std::vector<std::byte> chunk = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        changed_.notify_all();  // room for the next chunk

        write(chunk);

        lock.lock();
        spare_.push_back(std::move(chunk));
    }
}

}  // namespace velmora::patcher
