#include "velmora/shell/event_batch.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace velmora::shell {

namespace {

// Appends valid JSON with every character beyond ASCII written as a \u escape: the page reads the same
// values, and the batch stays one byte a character through every copy on its way into the page's engine,
// which holds a text with a single other character at two bytes each (the patch run's texts are Portuguese).
void append_ascii(std::string& out, std::string_view json) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    const auto escape = [&out](unsigned unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) {
            out += kHex[(unit >> static_cast<unsigned>(shift)) & 0xFU];
        }
    };
    std::size_t at = 0;
    while (at < json.size()) {
        const auto ascii_end = std::find_if(json.begin() + static_cast<std::ptrdiff_t>(at), json.end(),
                                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        const auto run_end = static_cast<std::size_t>(ascii_end - json.begin());
        out.append(json, at, run_end - at);
        at = run_end;
        if (at == json.size()) {
            break;
        }
        // Valid JSON holds whole UTF-8 sequences, and only inside strings.
        const auto lead = static_cast<unsigned char>(json[at]);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (at + length > json.size()) {
            break;
        }
        unsigned code = lead & (length == 2 ? 0x1FU : length == 3 ? 0x0FU : 0x07U);
        for (std::size_t k = 1; k < length; ++k) {
            code = (code << 6U) | (static_cast<unsigned char>(json[at + k]) & 0x3FU);
        }
        at += length;
        if (code >= 0x10000) {
            code -= 0x10000;
            escape(0xD800 + (code >> 10U));
            escape(0xDC00 + (code & 0x3FFU));
        } else {
            escape(code);
        }
    }
}

}  // namespace

EventBatch::EventBatch(std::function<void()> wake) : wake_(std::move(wake)) {}

void EventBatch::push(std::string_view event, std::string_view payload_json) {
    // Checked and escaped here, on the sending thread, so the UI thread only cuts texts.
    if (!nlohmann::json::accept(payload_json)) {
        append(event, "null");
        return;
    }
    std::string payload;
    payload.reserve(payload_json.size());
    append_ascii(payload, payload_json);
    append(event, payload);
}

void EventBatch::push(std::string_view event, const commands::EventPayload& payload) {
    append(event, payload.text());
}

void EventBatch::append(std::string_view event, std::string_view ascii_payload) {
    const std::string name = nlohmann::json(event).dump(-1, ' ', true);
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        first = ends_.empty();
        waiting_.append("[").append(name).append(",").append(ascii_payload).append("],");
        ends_.push_back(waiting_.size());
    }
    if (first && wake_) {
        wake_();
    }
}

std::chrono::milliseconds EventBatch::delivery_delay(std::chrono::steady_clock::time_point now) const {
    const std::lock_guard lock(mutex_);
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_delivery_);
    const auto interval = left_behind_ ? kBehindFrame : kFrame;
    return std::clamp(interval - since, std::chrono::milliseconds(0), interval);
}

std::string EventBatch::take(std::size_t max_events) {
    const std::lock_guard lock(mutex_);
    const std::size_t count = std::min(max_events, ends_.size());
    if (count == 0) {
        // Every reply takes what waits first; when nothing did, the next event must not wait a frame for it.
        return {};
    }
    last_delivery_ = std::chrono::steady_clock::now();
    taken_since_burst_ += count;
    std::string batch;
    if (count == ends_.size()) {
        // All of it: the text itself becomes the batch, and a burst of thousands of events leaves no
        // buffer or index behind it.
        batch = std::exchange(waiting_, "[");
        std::deque<std::size_t>().swap(ends_);
    } else {
        const std::size_t cut = ends_[count - 1];
        batch.assign(waiting_, 0, cut);
        waiting_.erase(1, cut - 1);
        ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(count));
        for (std::size_t& end : ends_) {
            end -= cut - 1;
        }
    }
    batch.back() = ']';  // the last event's comma closes the batch
    left_behind_ = !ends_.empty();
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
    return ends_.size();
}

}  // namespace velmora::shell
