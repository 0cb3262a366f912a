#pragma once

// A blocking HTTP client (libcurl underneath), used by the self-updater, and the types every request of
// net shares (settings, heads, failures). Several requests at once: concurrent_client.h.
//
// One HttpClient owns one connection handle and serves every request of a run one after another, so the
// connection to the server is reused. A client is not thread-safe: use it from one thread at a time.
// Failures are values (a velmora::Error whose code is a FailureKind), never exceptions; callbacks that throw
// are the one exception: their exception ends the transfer and is rethrown from the call that ran them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmora/error.h"

namespace velmora::net {

class Throttle;

// What went wrong, in the categories the launcher describes to the player: the code of a transfer's
// velmora::Error (compare `error.code == FailureKind::body`).
enum class FailureKind {
    builder = 1,  // the address could not be made into a request (0 would read as "no error")
    request,      // no connection, name not found, refused, time limit reached waiting for the response
    redirect,     // more redirects than allowed, or a redirect that cannot be followed
    body,         // the transfer of the body broke off or stalled
    decode,       // the body could not be read as what the caller expected
    upgrade,      // a protocol upgrade failed
};

// "builder error", "error sending request", ... : the fixed English phrase of a kind.
[[nodiscard]] std::string_view phrase(FailureKind kind);

// The category of FailureKind codes; its messages are the phrases.
[[nodiscard]] const std::error_category& failure_category();
[[nodiscard]] std::error_code make_error_code(FailureKind kind);

// The error of a failed transfer: its text is the phrase, followed by " for url (" url ")" when the failure
// concerns an address; `cause` is libcurl's own account.
[[nodiscard]] velmora::Error failure(FailureKind kind, std::string_view url = {}, std::string cause = {});

// Whether a failed transfer ended because the server kept silent or sent too little for too long (a wait
// limit or the minimum rate), rather than because the connection broke or was refused.
[[nodiscard]] bool is_stall(const velmora::Error& error);

// The standard reason phrase of a status code ("Not Found"), or an empty view when it has none.
[[nodiscard]] std::string_view reason_phrase(long status);

// The code, a space and its reason phrase: "404 Not Found"; "<unknown status code>" stands in for a
// code without a standard phrase ("599 <unknown status code>").
[[nodiscard]] std::string status_text(long status);

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// The status line and headers of the final response (after redirects).
struct ResponseHead {
    long status = 0;
    std::string url;  // the address that gave this response
    Headers headers;  // in arrival order, names as the server wrote them

    [[nodiscard]] bool success() const { return status >= 200 && status <= 299; }
    // First header with this name, compared without regard to letter case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // The "Content-Length" header when present and a plain decimal number.
    [[nodiscard]] std::optional<std::uint64_t> content_length() const;
};

// The least a transfer must move: fewer than `bytes` (head and body together) within any `window` ends it as
// a failed transfer, however the server keeps it alive (a body that drips, a head sent a line at a time,
// interim answers that never end).
struct MinimumRate {
    std::uint64_t bytes = 1024;
    std::chrono::milliseconds window{30000};
};
inline constexpr MinimumRate kDefaultMinimumRate{};

struct ClientSettings {
    // Redirects followed in a row; one more fails with FailureKind::redirect.
    long max_redirects = 10;
    // Limit on every wait for the server: connecting, the final response head (counted from the request, or
    // from the last redirect followed), and each read of a body (a body that stays silent this long breaks
    // off). get_all() also applies it to the whole body.
    // std::nullopt waits without limit.
    std::optional<std::chrono::milliseconds> wait_limit = std::chrono::seconds(30);
    // std::nullopt: no floor (a server that keeps sending a byte now and then holds the transfer).
    std::optional<MinimumRate> minimum_rate = kDefaultMinimumRate;
    // Bound on one whole request, from its start to the end of its body; std::nullopt: none.
    std::optional<std::chrono::milliseconds> overall_limit;
    // Sent as "User-Agent" when not empty; by default no User-Agent header is sent.
    std::string user_agent;
    // Sent with every request; a request's own header of the same name takes the place of one of these.
    Headers headers;
    // A PEM file of the certificate authorities that https servers are checked against, in place of the
    // system's own; empty: the system's.
    std::string certificate_authorities;
    // Shared by every transfer of the clients that carry it: one speed limit and one pause for all of them
    // (throttle.h). While a transfer is held back by it, its wait limits and minimum rate do not run.
    std::shared_ptr<Throttle> throttle;
};

// Called once when the final response head has arrived, before any body piece. Return false to stop
// the transfer there (the call then returns the head as its value).
using HeadHandler = std::function<bool(const ResponseHead&)>;
// Called with each piece of the body as it arrives. Return false to stop the transfer (the call then
// returns the head as its value). Pieces are at most kMaxPiece bytes.
using BodySink = std::function<bool(std::span<const std::byte>)>;

inline constexpr std::size_t kMaxPiece = std::size_t{256} * 1024;

// How the wait limit applies to a body: to each read (a silent server breaks the body off), or also to
// the whole body from the moment the head arrived (for documents that must arrive in one go).
enum class BodyWait { per_read, whole_body };

// A complete response whose body was collected in memory.
struct Response {
    ResponseHead head;
    std::string body;
};

class HttpClient {
  public:
    explicit HttpClient(ClientSettings settings = {});
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GET `url` (http or https only), reporting the head to `on_head` and streaming the body to `on_body`.
    // Any status is a response, not a failure: the caller judges it. The value is the final response head;
    // a failure before the head arrives is FailureKind::request/redirect/builder, one after it
    // FailureKind::body (the head was then already reported). `extra_headers` are sent after the client's
    // own.
    [[nodiscard]] std::expected<ResponseHead, velmora::Error> get(const std::string& url,
                                                                  const HeadHandler& on_head,
                                                                  const BodySink& on_body,
                                                                  const Headers& extra_headers = {},
                                                                  BodyWait body_wait = BodyWait::per_read);

    // GET `url` and collect the whole body in memory (for small documents such as manifests), with
    // BodyWait::whole_body. Any status is a response.
    [[nodiscard]] std::expected<Response, velmora::Error> get_all(const std::string& url,
                                                                  const Headers& extra_headers = {});

    [[nodiscard]] const ClientSettings& settings() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::net

template <>
struct std::is_error_code_enum<velmora::net::FailureKind> : std::true_type {};
