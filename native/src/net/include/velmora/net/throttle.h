#pragma once

// One speed limit and one pause for every transfer that shares it, whichever client runs them: a token
// bucket that the transfers draw from as their bytes arrive. A transfer that finds the bucket in debt (or
// the throttle paused) holds its bytes back: libcurl keeps them, and the server's bytes then wait in the
// connection until the transfer goes on, so the line is free for the rest of the house. Thread-safe: the
// page changes the limit and the pause from another thread than the one that drives the transfers.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace velmora::net {

class Throttle {
  public:
    using Clock = std::chrono::steady_clock;

    // 0: no limit.
    void set_limit(std::uint64_t bytes_per_second);
    [[nodiscard]] std::uint64_t limit() const;

    void set_paused(bool paused);
    [[nodiscard]] bool paused() const;

    // Counts bytes that were let through.
    void take(std::uint64_t bytes);

    // How long bytes must wait before they may be let through: zero when they may go now; while paused,
    // kPausedRecheck (the pause is looked at again then). Bytes held back by a debt wait until the limit
    // has paid it and kResumeSeconds' worth more, so that held transfers go on in stretches rather than
    // for every piece (each hold and release costs the processor far more than the piece).
    [[nodiscard]] std::chrono::milliseconds wait();

    static constexpr std::chrono::milliseconds kPausedRecheck{100};
    // The most a transfer may take ahead of the limit after a quiet moment: a quarter of a second's worth.
    static constexpr double kBurstSeconds = 0.25;
    static constexpr double kResumeSeconds = 0.02;

  private:
    void refill(Clock::time_point now);

    mutable std::mutex mutex_;
    std::uint64_t limit_ = 0;
    bool paused_ = false;
    double tokens_ = 0;  // bytes that may go now; below zero, a debt the limit pays back
    Clock::time_point refilled_ = Clock::now();
};

}  // namespace velmora::net
