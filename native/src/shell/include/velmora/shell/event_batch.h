#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "velmora/commands/dispatcher.h"

namespace velmora::shell {

// Gathers the events the core sends, from any thread, so that the page receives everything sent since its
// last delivery in one go rather than one script evaluation per event: a patch run over thousands of files
// sends tens of thousands of events, and delivering each on its own froze the page for seconds. Nothing is
// dropped, merged or reordered; a batch is only ever a run of consecutive events.
//
// A shell delivers what take() returns in one go, at most once every kFrame, and takes and delivers every
// event waiting before it delivers any reply to the page, so that a command's result never overtakes the
// events sent before it.
class EventBatch {
  public:
    // The shortest time between two deliveries: three frames. Each delivery costs the launcher's and the
    // page's processes about 1.5 ms of work whatever it holds; at one a frame, a 20,000-file install spent
    // half a CPU second more on 500 deliveries than on 170. The page draws a run four times a second, so
    // nobody sees it, and a lone event still goes out at once.
    static constexpr std::chrono::milliseconds kFrame{50};
    // While a delivery leaves events behind (a burst larger than kMaxPerDelivery), the next one follows a
    // single frame later, so that the page keeps up with a run that sends a hundred thousand events a
    // second or more: at kFrame, a verify of 20,000 files left two thirds of its events for the page to take
    // in one go after the run had ended.
    static constexpr std::chrono::milliseconds kBehindFrame{16};

    // `wake` is called on the pushing thread, outside the batch's lock, when an event arrives and none waits;
    // the shell then calls take() on its UI thread after delivery_delay(). It is not called again
    // until take() has emptied the batch.
    explicit EventBatch(std::function<void()> wake);

    // Any thread. A payload that is not JSON is delivered as null.
    void push(std::string_view event, std::string_view payload_json);
    // Any thread: a payload the JSON library wrote, taken as it is.
    void push(std::string_view event, const commands::EventPayload& payload);

    // UI thread: how long to wait from `now` before the next delivery, so that deliveries stay kFrame apart
    // (kBehindFrame while events are left behind). A take that found nothing is no delivery: the first event
    // after it goes out at once.
    [[nodiscard]] std::chrono::milliseconds delivery_delay(std::chrono::steady_clock::time_point now) const;

    // The most events one delivery hands the page, so that a burst of tens of thousands is spread over a few
    // frames rather than holding the page's thread for one long script. The page takes 4,000 in 10-16 ms; one
    // a frame, that is the 250,000 a second that a verify of current files sends on 15 cores (at 2,000 the
    // page had 13,000 of its 20,000 events still to take when the run ended).
    static constexpr std::size_t kMaxPerDelivery = 4000;

    // UI thread: the oldest events waiting, at most `max_events`, in the order pushed, as one JSON array text
    // [["name",payload],...]; an empty text when none waits. When events remain after it, the shell arranges
    // the next delivery itself (a push only wakes it when nothing waits).
    [[nodiscard]] std::string take(std::size_t max_events = kMaxPerDelivery);

    // How many events wait (for tests and diagnostics).
    [[nodiscard]] std::size_t waiting() const;

    // A burst is over when deliveries have been quiet for kQuiet; the memory its events took is then free,
    // and the shell hands it back to the system when the burst was large.
    static constexpr std::chrono::seconds kQuiet{2};
    static constexpr std::size_t kLargeBurst = 1000;
    // UI thread, once deliveries have been quiet for kQuiet: true when at least kLargeBurst events were taken
    // since the last time it answered true.
    [[nodiscard]] bool take_large_burst_ended();

  private:
    // Quotes the name and queues the event; `ascii_payload` is valid JSON in ASCII.
    void append(std::string_view event, std::string_view ascii_payload);

    std::function<void()> wake_;
    mutable std::mutex mutex_;
    // The events waiting, oldest first, as the text of a batch that holds them all: "[" and each event as
    // ["name",payload] followed by a comma. One growing text rather than a string per event: a burst of tens
    // of thousands made as many allocations on the sending thread, freed on the UI thread.
    std::string waiting_ = "[";
    std::deque<std::size_t> ends_;  // where each waiting event ends in waiting_, its comma included
    std::size_t taken_since_burst_ = 0;
    std::chrono::steady_clock::time_point last_delivery_{};
    bool left_behind_ = false;  // the last delivery left events waiting
};

}  // namespace velmora::shell
