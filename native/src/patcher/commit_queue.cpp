#include "commit_queue.h"

#include <algorithm>
#include <utility>

namespace velmora::patcher {

CommitQueue::CommitQueue(std::size_t threads, std::size_t backlog, std::function<void()> on_ended)
    : max_threads_(std::max<std::size_t>(threads, 1)),
      backlog_(std::max<std::size_t>(backlog, 1)),
      on_ended_(std::move(on_ended)) {}

CommitQueue::~CommitQueue() {
    wait();
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void CommitQueue::push(std::size_t element, std::shared_ptr<FileTransfer> transfer) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_.size() < backlog_; });
    waiting_.push_back({element, std::move(transfer)});
    if (idle_ == 0 && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
    }
    lock.unlock();
    changed_.notify_all();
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
        changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        --idle_;
        if (waiting_.empty()) {
            return;  // stopping
        }
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        ++in_hand_;
        lock.unlock();
        changed_.notify_all();  // room in the backlog

        bool replaced = false;
        try {
            replaced = job.transfer->commit();
        } catch (...) {  // NOLINT(bugprone-empty-catch)
            // A commit that cannot finish leaves the target as it was.
        }
        job.transfer.reset();  // closes whatever is still open before the end is told

        lock.lock();
        --in_hand_;
        ended_.push_back({job.element, replaced});
        lock.unlock();
        changed_.notify_all();
        if (on_ended_) {
            on_ended_();
        }
        lock.lock();
    }
}

}  // namespace velmora::patcher
