/*
 * Runs blocking GETs on one libcurl easy handle and turns failures and response heads into values
 * callers can inspect. A request passes through an EasyTransfer, which is prepared with the
 * client's settings, has its clocks started, is performed, and is then concluded into a head or an
 * error. Collecting a whole body is built on the streaming call with a sink that appends to a
 * string. Errors pair a code from a single category object with a fixed phrase, while the separate
 * cause text is what tells a stall from other failures.
 */
#include "velmora/net/http_client.h"

#include <curl/curl.h>

#include <limits>
#include <utility>

#include "easy_transfer.h"

namespace velmora::net {

std::string_view phrase(FailureKind kind) {
    switch (kind) {
        case FailureKind::builder:
            return "builder error";
        case FailureKind::request:
            return "error sending request";
        case FailureKind::redirect:
            return "error following redirect";
        case FailureKind::body:
            return "request or response body error";
        case FailureKind::decode:
            return "error decoding response body";
        case FailureKind::upgrade:
            return "error upgrading connection";
    }
    // Reached only for a value outside the enumerators, which can happen because message() casts
    // whatever integer an error code carries.
    return "error sending request";
}

namespace {

class FailureCategory final : public std::error_category {
  public:
    [[nodiscard]] const char* name() const noexcept override { return "velmora.net"; }
    [[nodiscard]] std::string message(int code) const override {
        return std::string(phrase(static_cast<FailureKind>(code)));
    }
};

}  // namespace

// Error categories compare by address, so every code must refer to this one object. The
// function-local static is built on first use, and the language makes that initialisation
// thread-safe.
const std::error_category& failure_category() {
    static const FailureCategory kCategory;
    return kCategory;
}

// Must stay in the namespace of FailureKind: std::error_code finds it by argument-dependent lookup
// when an enumerator converts implicitly, which the is_error_code_enum specialisation enables.
// Comparisons such as `error.code == FailureKind::body` depend on both.
std::error_code make_error_code(FailureKind kind) {
    return {static_cast<int>(kind), failure_category()};
}

// The cause stays out of the text and is stored unchanged, since is_stall() later compares it.
// With kind `body` and url "u" the text is "request or response body error for url (u)"; with an
// empty url it is the phrase alone.
velmora::Error failure(FailureKind kind, std::string_view url, std::string cause) {
    std::string text(phrase(kind));
    if (!url.empty()) {
        text += " for url (";
        text += url;
        text += ")";
    }
    return {make_error_code(kind), std::move(text), std::move(cause)};
}

bool is_stall(const velmora::Error& error) {
    // Matches the entire cause and ignores the code, so adding any context to the cause of a
    // stalled transfer would make this return false.
    return error.cause == detail::kStallCause;
}

// The views refer to string literals and so never dangle. A code without an entry, such as 306,
// gives the empty view that status_text() tests for.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

std::string status_text(long status) {
    const std::string_view reason = reason_phrase(status);
    return std::to_string(status) + " " + std::string(reason.empty() ? "<unknown status code>" : reason);
}

// Scans in arrival order and returns a copy, so with repeated headers the first value wins and the
// later ones are ignored.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& [header_name, value] : headers) {
        if (detail::equal_ignoring_case(header_name, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
    const auto value = header("Content-Length");
    // The largest 64-bit value, 18446744073709551615, has 20 digits. Anything longer is refused
    // before parsing, even if the extra digits are leading zeros.
    if (!value || value->empty() || value->size() > 20) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    for (char digit : *value) {
        // Signs, spaces and lists such as "5, 5" are refused outright rather than read up to the
        // first odd character.
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        const auto add = static_cast<std::uint64_t>(digit - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With length
        // 1844674407370955161, a next digit of 5 gives a bound of 1844674407370955161 and passes,
        // reaching the maximum exactly; a 6 lowers the bound to 1844674407370955160 and is
        // refused.
        if (length > (std::numeric_limits<std::uint64_t>::max() - add) / 10) {
            return std::nullopt;
        }
        length = length * 10 + add;
    }
    return length;
}

struct HttpClient::Impl {
    ClientSettings settings;
    detail::CurlHandle handle;
};

HttpClient::HttpClient(ClientSettings settings) : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    // Throws std::bad_alloc if no handle can be made; impl_ is already constructed by then, so its
    // memory is released.
    impl_->handle = detail::new_easy_handle();
}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl to destroy
// it. Moving hands over the Impl pointer, so a moved-from client has none and may only be
// destroyed or assigned to.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

const ClientSettings& HttpClient::settings() const {
    return impl_->settings;
}

std::expected<ResponseHead, velmora::Error> HttpClient::get(const std::string& url,
                                                            const HeadHandler& on_head,
                                                            const BodySink& on_body,
                                                            const Headers& extra_headers,
                                                            BodyWait body_wait) {
    // Lives on this stack frame for the whole blocking call, since libcurl points into it while
    // the request runs. The handle outlives it, which lets the next request reuse the connection.
    detail::EasyTransfer transfer;
    // `hold_by_pausing` keeps its default of false: this thread is blocked inside libcurl, with no
    // loop around it to release a paused handle, so a throttle's hold is waited out in the body
    // callback.
    transfer.prepare(impl_->handle.get(), impl_->settings, url, on_head, on_body, extra_headers, body_wait);
    // Comes after the setup so that preparing the request does not use up the wait limits.
    transfer.begin();
    // An exception thrown by a handler resurfaces from conclude(), not from inside libcurl's C
    // code.
    return transfer.conclude(curl_easy_perform(impl_->handle.get()));
}

std::expected<Response, velmora::Error> HttpClient::get_all(const std::string& url,
                                                            const Headers& extra_headers) {
    std::string body;
    // Capturing `body` by reference is sound because get() returns only after the last piece.
    // Returning true each time means the sink never ends the transfer early.
    const BodySink collect = [&body](std::span<const std::byte> piece) {
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    };
    auto head = get(url, HeadHandler{}, collect, extra_headers, BodyWait::whole_body);
    if (!head) {
        // Whatever part of the body had arrived is dropped, so a caller never receives a truncated
        // document as a success.
        return std::unexpected(std::move(head).error());
    }
    return Response{std::move(head).value(), std::move(body)};
}

}  // namespace velmora::net
