#include "commit_queue.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

namespace velmora::patcher {

namespace {

// The folder itself when it exists, else the nearest folder above it that does: it will be on the same
// file system.
std::optional<platform::FileSystemFlusher> flusher_for(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::path existing = std::filesystem::absolute(folder, error);
    while (!error && !existing.empty() && !std::filesystem::is_directory(existing, error)) {
        if (existing == existing.parent_path()) {
            return std::nullopt;
        }
        existing = existing.parent_path();
        error.clear();
    }
    if (error || existing.empty()) {
        return std::nullopt;
    }
    return platform::FileSystemFlusher::open(existing, error);
}

}  // namespace

CommitQueue::CommitQueue(const std::filesystem::path& folder, std::size_t threads, std::size_t backlog,
                         std::function<void()> on_ended)
    : flusher_(flusher_for(folder)),
      max_threads_(flusher_ ? 1 : std::max<std::size_t>(threads, 1)),
      backlog_(flusher_ ? std::numeric_limits<std::size_t>::max() : std::max<std::size_t>(backlog, 1)),
      on_ended_(std::move(on_ended)) {}

CommitQueue::~CommitQueue() {
    wait();
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    job_ready_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void CommitQueue::push(std::size_t element, std::shared_ptr<FileTransfer> transfer) {
    Job job{element, std::move(transfer), false, std::nullopt, 0};
    job.held_bytes = job.transfer->held_bytes();
    // A file already on the disk needs no flush of its file system, which would also wait for whatever
    // else is being written there.
    if (flusher_ && !job.transfer->on_disk() && flusher_->holds(job.transfer->partial_folder())) {
        job.with_file_system = true;
        if (job.held_bytes == 0) {
            // Closed now, so that it holds no open file while it waits.
            job.finished = job.transfer->finish_writing(false);
        }
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
        return waiting_.size() < backlog_ && (held_ == 0 || held_ + job.held_bytes <= kHeldBytes);
    });
    held_ += job.held_bytes;
    waiting_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            if (threads_.empty()) {
                // No thread will ever take it: it ends here, not put in place, instead of being waited for
                // for good.
                held_ -= waiting_.back().held_bytes;
                waiting_.pop_back();
                ended_.push_back({element, false});
                lock.unlock();
                changed_.notify_all();
                if (on_ended_) {
                    on_ended_();
                }
                return;
            }
            // The threads already running take it.
        }
    }
    lock.unlock();
    job_ready_.notify_one();
}

std::vector<CommitQueue::Ended> CommitQueue::take_ended() {
    const std::lock_guard lock(mutex_);
    return std::exchange(ended_, {});
}

void CommitQueue::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_.empty() && in_hand_ == 0; });
}

void CommitQueue::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        job_ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        --idle_;
        if (waiting_.empty()) {
            return;  // stopping
        }
        std::vector<Job> batch;
        if (flusher_) {
            batch.assign(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
            waiting_.clear();
        } else {
            batch.push_back(std::move(waiting_.front()));
            waiting_.pop_front();
        }
        in_hand_ += batch.size();
        lock.unlock();
        changed_.notify_all();  // room in the backlog

        std::vector<Ended> ended = commit(batch);

        lock.lock();
        in_hand_ -= batch.size();
        for (const auto& job : batch) {
            held_ -= job.held_bytes;
        }
        ended_.insert(ended_.end(), ended.begin(), ended.end());
        lock.unlock();
        changed_.notify_all();
        if (on_ended_) {
            on_ended_();
        }
        lock.lock();
    }
}

// A commit that cannot finish leaves its target as it was.
std::vector<CommitQueue::Ended> CommitQueue::commit(std::vector<Job>& batch) {
    bool flush = false;
    for (auto& job : batch) {
        if (job.with_file_system) {
            flush = true;
            if (!job.finished) {
                try {
                    job.finished = job.transfer->finish_writing(false);
                } catch (...) {
                    job.finished = false;
                }
            }
        }
    }
    bool on_disk = false;
    if (flush && flusher_) {
        std::error_code error;
        flush_failed_ = flush_failed_ || !flusher_->flush(error);
        on_disk = !flush_failed_;
    }
    std::vector<Ended> ended;
    ended.reserve(batch.size());
    for (auto& job : batch) {
        bool replaced = false;
        try {
            replaced = job.with_file_system
                           ? job.transfer->put_in_place(job.finished.value_or(false) && on_disk)
                           : job.transfer->commit();
        } catch (...) {  // NOLINT(bugprone-empty-catch): counted as not replaced
        }
        job.transfer.reset();  // closes whatever is still open before the end is told
        ended.push_back({job.element, replaced});
    }
    return ended;
}

}  // namespace velmora::patcher
