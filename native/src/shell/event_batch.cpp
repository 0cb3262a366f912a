#include "velmora/shell/event_batch.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace velmora::shell {

EventBatch::EventBatch(std::function<void()> wake) : wake_(std::move(wake)) {}

void EventBatch::push(std::string_view event, std::string payload_json) {
    // Checked here, on the sending thread, so the UI thread only joins texts.
    std::string entry = "[" + nlohmann::json(event).dump(-1, ' ', true) + ",";
    entry += nlohmann::json::accept(payload_json) ? payload_json : std::string("null");
    entry += "]";
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        first = pending_.empty();
        pending_ += first ? "[" : ",";
        pending_ += entry;
        ++count_;
    }
    if (first && wake_) {
        wake_();
    }
}

std::chrono::milliseconds EventBatch::delivery_delay(std::chrono::steady_clock::time_point now) const {
    const std::lock_guard lock(mutex_);
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_take_);
    return std::clamp(kFrame - since, std::chrono::milliseconds(0), kFrame);
}

std::string EventBatch::take() {
    std::string batch;
    {
        const std::lock_guard lock(mutex_);
        last_take_ = std::chrono::steady_clock::now();
        if (pending_.empty()) {
            return {};
        }
        batch.swap(pending_);
        taken_since_burst_ += count_;
        count_ = 0;
    }
    // The batch's memory leaves with it: a burst of thousands of events is not kept after its delivery.
    batch += "]";
    return batch;
}

bool EventBatch::take_large_burst_ended() {
    const std::lock_guard lock(mutex_);
    if (taken_since_burst_ < kLargeBurst) {
        return false;
    }
    taken_since_burst_ = 0;
    return true;
}

std::size_t EventBatch::waiting() const {
    const std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace velmora::shell
