#pragma once

// Puts finished downloads in place off the transfer thread. Flushing a file to disk waits for the disk, not
// for the processor; with several flushes in flight the file system writes them out together (a journal
// commits them as one), where one after another each would wait for a commit of its own. Private to the
// patcher.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "file_transfer.h"

namespace velmora::patcher {

class CommitQueue {
  public:
    // Up to `threads` threads commit; up to `backlog` transfers wait for one (each holds an open file).
    // `on_ended` is called on a committing thread after each commit, without the queue's lock.
    CommitQueue(std::size_t threads, std::size_t backlog, std::function<void()> on_ended);
    // Finishes every commit handed over, then ends the threads.
    ~CommitQueue();
    CommitQueue(const CommitQueue&) = delete;
    CommitQueue& operator=(const CommitQueue&) = delete;

    // Hands over a transfer whose end() asked for a commit; waits while the backlog is full.
    void push(std::size_t element, std::shared_ptr<FileTransfer> transfer);

    struct Ended {
        std::size_t element;
        bool replaced;  // FileTransfer::commit()'s answer
    };
    // The commits that ended since the last call.
    [[nodiscard]] std::vector<Ended> take_ended();

    // Waits until every commit handed over has ended.
    void wait();

  private:
    struct Job {
        std::size_t element;
        std::shared_ptr<FileTransfer> transfer;
    };
    void work();

    std::size_t max_threads_;
    std::size_t backlog_;
    std::function<void()> on_ended_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::deque<Job> waiting_;
    std::vector<Ended> ended_;
    std::size_t in_hand_ = 0;  // being committed
    std::size_t idle_ = 0;     // threads waiting for a job
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velmora::patcher
