#pragma once

// Writes a file's pieces and feeds them to its hash on a thread of its own, in the order they came, so that
// the thread receiving them only copies them: receiving, hashing and writing a large file then use two
// processors instead of one. Pieces are gathered into chunks; at most a few chunks wait, and adding waits
// while they do, so memory stays bounded whatever the network's speed. When the system gives no thread, the
// chunks are written by the caller as they fill. What is written is flushed to the disk every kSyncEvery
// bytes, beside the writing. Private to the patcher.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "sha256.h"
#include "velmora/platform/file.h"

namespace velmora::patcher {

class WriteBehind {
  public:
    static constexpr std::size_t kChunk = std::size_t{256} * 1024;
    static constexpr std::size_t kWaitingChunks = 2;
    // Written bytes are flushed to the disk every so often, so that a power cut loses at most this much of a
    // large file: the next run continues from what the disk kept.
    static constexpr std::uint64_t kSyncEvery = std::uint64_t{64} << 20;

    // Called on the flushing thread after a flush succeeded, with how many of the bytes added were then
    // written (all of them on the disk now).
    using SyncedCallback = std::function<void(std::uint64_t)>;

    // `hash` may be null: the pieces are only written. Both must outlive this object.
    WriteBehind(platform::File& file, Sha256* hash, SyncedCallback on_synced = {},
                std::uint64_t sync_every = kSyncEvery);
    // Writes whatever is still waiting first.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Hands every chunk written, in order, to `sink` too, on the writing thread. Before the first add().
    void also_feed(std::function<void(std::span<const std::byte>)> sink) { also_feed_ = std::move(sink); }

    // Copies the piece; false once a write has failed (what comes after it is not written).
    [[nodiscard]] bool add(std::span<const std::byte> piece);
    // Writes every piece added and ends the thread; false when a write failed.
    [[nodiscard]] bool finish();

  private:
    void hand_over();
    void work();
    // Writes a chunk and feeds it to the hash, unless a write failed before; empties it.
    void write(std::vector<std::byte>& chunk);
    void flush(std::uint64_t covered);
    void flush_beside();

    platform::File& file_;
    Sha256* hash_;
    SyncedCallback on_synced_;
    std::function<void(std::span<const std::byte>)> also_feed_;
    std::uint64_t sync_every_;
    std::vector<std::byte> filling_;
    std::mutex mutex_;  // guards the three below
    std::condition_variable changed_;
    std::deque<std::vector<std::byte>> waiting_;
    std::vector<std::vector<std::byte>> spare_;
    bool closing_ = false;
    std::atomic<bool> failed_ = false;
    std::uint64_t unsynced_ = 0;  // written since the last flush; the writing thread's
    std::uint64_t written_ = 0;   // written in all; the writing thread's
    std::thread flusher_;         // the writing thread's
    std::thread thread_;
};

}  // namespace velmora::patcher
