#include "velmora/shell/event_batch.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace velmora::shell {

EventBatch::EventBatch(std::function<void()> wake) : wake_(std::move(wake)) {}

void EventBatch::push(std::string_view event, std::string_view payload_json) {
    // Checked here, on the sending thread, so the UI thread only joins texts.
    std::string entry = "[" + nlohmann::json(event).dump(-1, ' ', true) + ",";
    if (nlohmann::json::accept(payload_json)) {
        entry += payload_json;
    } else {
        entry += "null";
    }
    entry += "]";
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        first = entries_.empty();
        entries_.push_back(std::move(entry));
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

std::string EventBatch::take(std::size_t max_events) {
    std::string batch;
    const std::lock_guard lock(mutex_);
    last_take_ = std::chrono::steady_clock::now();
    const std::size_t count = std::min(max_events, entries_.size());
    if (count == 0) {
        return {};
    }
    std::size_t size = 2 + count;
    for (std::size_t i = 0; i < count; ++i) {
        size += entries_[i].size();
    }
    batch.reserve(size);
    batch += "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            batch += ",";
        }
        batch += entries_.front();
        entries_.pop_front();
    }
    batch += "]";
    taken_since_burst_ += count;
    if (entries_.empty()) {
        // A burst of thousands of events leaves no queue behind it.
        entries_.shrink_to_fit();
    }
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
    return entries_.size();
}

}  // namespace velmora::shell
