/*
 * Paces transfers with a bucket of byte tokens: take() spends them, below zero if need be, and
 * wait() tells how long that debt takes to be paid back at the current limit. refill() credits the
 * time since its last call; it runs with the mutex held, and before the limit or the pause
 * changes, so that past time counts under the old settings.
 */
#include "velmora/net/throttle.h"

#include <algorithm>
#include <cmath>

namespace velmora::net {

void Throttle::refill(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    refilled_ = now;
    if (limit_ == 0 || paused_) {
        tokens_ = std::min(tokens_, 0.0);  // nothing saved up while there is no limit or nothing moves
        return;
    }
    const auto rate = static_cast<double>(limit_);
    tokens_ = std::min(tokens_ + seconds * rate, rate * kBurstSeconds);
}

void Throttle::set_limit(std::uint64_t bytes_per_second) {
    const std::lock_guard lock(mutex_);
    refill(Clock::now());
    if (bytes_per_second != limit_) {
        limit_ = bytes_per_second;
        tokens_ = 0;  // a new limit starts from an even bucket: no debt of the old one, no burst
    }
}

std::uint64_t Throttle::limit() const {
    const std::lock_guard lock(mutex_);
    return limit_;
}

void Throttle::set_paused(bool paused) {
    const std::lock_guard lock(mutex_);
    refill(Clock::now());
    paused_ = paused;
}

bool Throttle::paused() const {
    const std::lock_guard lock(mutex_);
    return paused_;
}

void Throttle::take(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    if (limit_ == 0) {
        return;
    }
    refill(Clock::now());
    tokens_ -= static_cast<double>(bytes);
}

std::chrono::milliseconds Throttle::wait() {
    const std::lock_guard lock(mutex_);
    if (paused_) {
        return kPausedRecheck;
    }
    if (limit_ == 0) {
        return std::chrono::milliseconds{0};
    }
    refill(Clock::now());
    if (tokens_ >= 0) {
        return std::chrono::milliseconds{0};
    }
    // At a limit of 1000 bytes a second a debt of 500 gives 0.5 s plus kResumeSeconds, rounded up
    // to whole milliseconds.
    const double seconds = (-tokens_ / static_cast<double>(limit_)) + kResumeSeconds;
    return std::chrono::milliseconds{std::max<long long>(1, std::llround(std::ceil(seconds * 1000)))};
}

}  // namespace velmora::net
