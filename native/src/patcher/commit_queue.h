#pragma once

// Puts finished downloads in place off the transfer thread. Every file is on disk before it takes its
// target's place, and flushing waits for the disk, not for the processor. Where the system can flush a
// whole file system at once, a thread takes every transfer waiting, flushes once and renames them all, so
// a thousand small files cost a few flushes rather than a thousand; elsewhere several threads flush one
// file each, so that their flushes overlap. Private to the patcher.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "file_transfer.h"
#include "velmora/platform/file.h"

namespace velmora::patcher {

class CommitQueue {
  public:
    static constexpr std::size_t kHeldBytes = std::size_t{4} << 20;

    // `folder`: where the transfers write (the game folder, which need not exist yet). Flushing one file at
    // a time, up to `threads` threads commit and up to `backlog` transfers wait for one (each holds an open
    // file). Flushing the file system, transfers are closed as they are handed over and any number wait.
    // Either way, the small bodies that waiting transfers hold in memory stay under kHeldBytes together.
    // `on_ended` is called on a committing thread after each commit, without the queue's lock.
    CommitQueue(const std::filesystem::path& folder, std::size_t threads, std::size_t backlog,
                std::function<void()> on_ended);
    // Finishes every commit handed over, then ends the threads.
    ~CommitQueue();
    CommitQueue(const CommitQueue&) = delete;
    CommitQueue& operator=(const CommitQueue&) = delete;

    // Hands over a transfer whose end() asked for a commit; waits while the backlog is full.
    void push(std::size_t element, std::shared_ptr<FileTransfer> transfer);

    struct Ended {
        std::size_t element;
        bool replaced;  // whether the target now holds the listed file
    };
    // The commits that ended since the last call.
    [[nodiscard]] std::vector<Ended> take_ended();

    // Waits until every commit handed over has ended.
    void wait();

  private:
    struct Job {
        std::size_t element;
        std::shared_ptr<FileTransfer> transfer;
        bool with_file_system;         // flushed by the file system's flush, else on its own
        std::optional<bool> finished;  // finish_writing()'s answer, once it ran
        std::size_t held_bytes;
    };
    void work();
    [[nodiscard]] std::vector<Ended> commit(std::vector<Job>& batch);

    std::optional<platform::FileSystemFlusher> flusher_;
    // Once a flush failed, nothing written before it is known to be on disk. One thread flushes, so each
    // flush sees every failure reported before it.
    bool flush_failed_ = false;
    std::size_t max_threads_;
    std::size_t backlog_;
    std::function<void()> on_ended_;
    std::mutex mutex_;                   // guards everything below
    std::condition_variable job_ready_;  // for the committing threads
    std::condition_variable changed_;    // room in the backlog, or a commit ended
    std::deque<Job> waiting_;
    std::vector<Ended> ended_;
    std::size_t in_hand_ = 0;  // being committed
    std::size_t held_ = 0;     // bytes the transfers waiting or in hand hold in memory
    std::size_t idle_ = 0;     // threads waiting for a job
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velmora::patcher
