#pragma once

// One request on one libcurl easy handle: its options, the state its callbacks keep (the head as it arrives,
// the wait limits, the minimum rate) and the reading of its outcome. Shared by the blocking client, which
// performs it alone, and the concurrent client, which drives several through one multi handle. Private to
// net.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/error.h"
#include "velmora/net/http_client.h"
#include "velmora/net/throttle.h"

namespace velmora::net::detail {

struct CurlHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

// A new easy handle; throws std::bad_alloc when libcurl has none to give.
[[nodiscard]] CurlHandle new_easy_handle();

[[nodiscard]] bool equal_ignoring_case(std::string_view a, std::string_view b);

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

using Clock = std::chrono::steady_clock;

// The cause of a transfer ended by a wait limit or the minimum rate.
inline constexpr std::string_view kStallCause = "the server sent too little in time";

// Where a transfer stands; decides how a libcurl error is classified.
struct TransferState {
    const HeadHandler* on_head = nullptr;
    const BodySink* on_body = nullptr;
    CURL* handle = nullptr;
    bool follow_redirects = true;

    // Head being read (reset at every status line: interim and redirect responses are skipped).
    long block_status = 0;
    bool block_has_location = false;
    Headers block_headers;

    ResponseHead head;
    bool head_delivered = false;
    bool stopped_by_caller = false;
    bool timed_out = false;
    std::exception_ptr callback_error;

    // Idle limit: the last moment the server showed life, and the bytes seen by then.
    std::optional<std::chrono::milliseconds> idle_limit;
    std::optional<std::chrono::milliseconds> body_limit;  // BodyWait::whole_body: bound on the whole body
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_downloaded = -1;
    std::optional<Clock::time_point> head_time;
    // The final head must arrive by then: interim answers do not move it, a followed redirect does.
    std::optional<Clock::time_point> head_deadline;

    // Minimum rate: bytes of heads and bodies that arrived, and where the current window began.
    std::optional<MinimumRate> minimum_rate;
    std::uint64_t bytes_arrived = 0;
    Clock::time_point window_start = Clock::now();
    std::uint64_t window_start_bytes = 0;

    // The shared speed limit and pause. A transfer of the concurrent client is held back by pausing it
    // (libcurl keeps the piece and hands it over again once the transfer goes on); the blocking client's
    // only transfer waits in its body callback.
    Throttle* throttle = nullptr;
    bool hold_by_pausing = false;
    bool held = false;
    Clock::time_point held_since{};
};

// One GET on an easy handle. It holds what libcurl points at while the request runs (the callbacks' state,
// the header list, the error buffer), so it stays in place from prepare() until conclude().
class EasyTransfer {
  public:
    EasyTransfer() = default;
    EasyTransfer(const EasyTransfer&) = delete;
    EasyTransfer& operator=(const EasyTransfer&) = delete;

    // Resets `handle` (its connection cache stays) and sets it up for a GET of `url`. The handlers must
    // outlive the request. Throws std::bad_alloc.
    // `hold_by_pausing`: a throttle's hold pauses the handle (for a multi handle's transfers) rather than
    // waiting in the callback.
    void prepare(CURL* handle, const ClientSettings& settings, const std::string& url,
                 const HeadHandler& on_head, const BodySink& on_body, const Headers& extra_headers,
                 BodyWait body_wait, bool hold_by_pausing = false);

    // Starts the clocks of the wait limits and the minimum rate: call right before the request is sent.
    void begin();

    // Whether the throttle holds the transfer back (paused by its body callback); release() lets it go on,
    // its clocks moved past the time it was held. The caller then unpauses the handle.
    [[nodiscard]] bool held() const { return state_.held; }
    void release();

    // The outcome once libcurl has ended the request with `code`. An exception a handler threw is rethrown
    // here.
    [[nodiscard]] std::expected<ResponseHead, velmora::Error> conclude(CURLcode code);

  private:
    TransferState state_;
    HeaderList header_list_;
    std::string url_;
    char error_buffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace velmora::net::detail
