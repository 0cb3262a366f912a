#include "velmora/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <new>

namespace velmora::net {

namespace {

using Clock = std::chrono::steady_clock;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

struct CurlHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Where a transfer stands; decides how a libcurl error is classified.
struct Transfer {
    const HeadHandler* on_head = nullptr;
    const BodySink* on_body = nullptr;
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
    std::optional<std::chrono::milliseconds> body_limit;  // get_all(): bound on the whole body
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

    void begin(Clock::time_point now) {
        last_activity = now;
        window_start = now;
        if (idle_limit) {
            head_deadline = now + *idle_limit;
        }
    }
};

// Delivers the head to the caller once. Returns false when the transfer is to stop.
bool deliver_head(Transfer& transfer, CURL* handle) {
    if (transfer.head_delivered) {
        return !transfer.stopped_by_caller;
    }
    transfer.head_delivered = true;
    transfer.head_time = Clock::now();
    transfer.last_activity = *transfer.head_time;
    transfer.head.headers = std::move(transfer.block_headers);
    transfer.block_headers.clear();
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.head.status = status != 0 ? status : transfer.block_status;
    char* effective_url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK && effective_url) {
        transfer.head.url = effective_url;
    }
    if (transfer.on_head && *transfer.on_head) {
        try {
            if (!(*transfer.on_head)(transfer.head)) {
                transfer.stopped_by_caller = true;
            }
        } catch (...) {
            transfer.callback_error = std::current_exception();
        }
    }
    return !transfer.stopped_by_caller && !transfer.callback_error;
}

struct CallbackContext {
    Transfer* transfer;
    CURL* handle;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& context = *static_cast<CallbackContext*>(user);
    Transfer& transfer = *context.transfer;
    const size_t length = size * count;
    transfer.last_activity = Clock::now();
    transfer.bytes_arrived += length;
    const std::string_view line(data, length);
    const std::string_view content = trim(line);

    if (content.starts_with("HTTP/")) {
        transfer.block_status = 0;
        transfer.block_has_location = false;
        transfer.block_headers.clear();
        const auto space = content.find(' ');
        if (space != std::string_view::npos) {
            long status = 0;
            for (char digit : content.substr(space + 1, 3)) {
                if (digit < '0' || digit > '9') {
                    break;
                }
                status = status * 10 + (digit - '0');
            }
            transfer.block_status = status;
        }
        return length;
    }
    if (content.empty()) {
        // End of one header block. Interim (1xx) responses and redirects that libcurl follows are not the
        // response the caller asked about.
        const long status = transfer.block_status;
        const bool interim = status >= 100 && status < 200;
        const bool followed_redirect = transfer.follow_redirects && status >= 300 && status < 400 &&
                                       status != 304 && transfer.block_has_location;
        if (interim || followed_redirect) {
            transfer.block_headers.clear();
            if (followed_redirect && transfer.idle_limit) {
                transfer.head_deadline = Clock::now() + *transfer.idle_limit;
            }
            return length;
        }
        return deliver_head(transfer, context.handle) ? length : 0;
    }
    const auto colon = content.find(':');
    if (colon != std::string_view::npos) {
        std::string name(trim(content.substr(0, colon)));
        std::string value(trim(content.substr(colon + 1)));
        if (equal_ignoring_case(name, "Location")) {
            transfer.block_has_location = true;
        }
        transfer.block_headers.emplace_back(std::move(name), std::move(value));
    }
    return length;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
    auto& context = *static_cast<CallbackContext*>(user);
    Transfer& transfer = *context.transfer;
    const size_t length = size * count;
    transfer.bytes_arrived += length;
    if (!deliver_head(transfer, context.handle)) {
        return 0;
    }
    if (transfer.on_body && *transfer.on_body && length > 0) {
        try {
            if (!(*transfer.on_body)(std::span(reinterpret_cast<const std::byte*>(data), length))) {
                transfer.stopped_by_caller = true;
                return 0;
            }
        } catch (...) {
            transfer.callback_error = std::current_exception();
            return 0;
        }
    }
    return length;
}

// libcurl calls this at least once a second while a transfer runs; it enforces the idle limit (a wait for
// the server that lasts too long), the wait for the final head, the whole-body bound of get_all() and the
// minimum rate.
int on_progress(void* user, curl_off_t /*download_total*/, curl_off_t downloaded, curl_off_t /*upload_total*/,
                curl_off_t /*uploaded*/) {
    auto& transfer = *static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (downloaded != transfer.last_downloaded) {
        transfer.last_downloaded = downloaded;
        transfer.last_activity = now;
    }
    if (transfer.idle_limit && now - transfer.last_activity > *transfer.idle_limit) {
        transfer.timed_out = true;
        return 1;
    }
    if (transfer.body_limit && transfer.head_time && now - *transfer.head_time > *transfer.body_limit) {
        transfer.timed_out = true;
        return 1;
    }
    if (!transfer.head_delivered && transfer.head_deadline && now > *transfer.head_deadline) {
        transfer.timed_out = true;
        return 1;
    }
    if (transfer.minimum_rate && now - transfer.window_start >= transfer.minimum_rate->window) {
        if (transfer.bytes_arrived - transfer.window_start_bytes < transfer.minimum_rate->bytes) {
            transfer.timed_out = true;
            return 1;
        }
        transfer.window_start = now;
        transfer.window_start_bytes = transfer.bytes_arrived;
    }
    return 0;
}

FailureKind classify(CURLcode code, const Transfer& transfer) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Before any response these concern the address given; after one, the address a redirect named.
            return transfer.head.status == 0 && transfer.block_status == 0 ? FailureKind::builder
                                                                           : FailureKind::redirect;
        case CURLE_TOO_MANY_REDIRECTS:
            return FailureKind::redirect;
        case CURLE_BAD_CONTENT_ENCODING:
            return FailureKind::decode;
        default:
            return transfer.head_delivered ? FailureKind::body : FailureKind::request;
    }
}

}  // namespace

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

const std::error_category& failure_category() {
    static const FailureCategory kCategory;
    return kCategory;
}

std::error_code make_error_code(FailureKind kind) {
    return {static_cast<int>(kind), failure_category()};
}

velmora::Error failure(FailureKind kind, std::string_view url, std::string cause) {
    std::string text(phrase(kind));
    if (!url.empty()) {
        text += " for url (";
        text += url;
        text += ")";
    }
    return {make_error_code(kind), std::move(text), std::move(cause)};
}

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

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& [header_name, value] : headers) {
        if (equal_ignoring_case(header_name, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
    const auto value = header("Content-Length");
    if (!value || value->empty() || value->size() > 20) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    for (char digit : *value) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        const auto add = static_cast<std::uint64_t>(digit - '0');
        if (length > (std::numeric_limits<std::uint64_t>::max() - add) / 10) {
            return std::nullopt;
        }
        length = length * 10 + add;
    }
    return length;
}

struct HttpClient::Impl {
    ClientSettings settings;
    CurlHandle handle;
};

HttpClient::HttpClient(ClientSettings settings) : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->handle.reset(curl_easy_init());
    if (!impl_->handle) {
        throw std::bad_alloc();
    }
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

const ClientSettings& HttpClient::settings() const {
    return impl_->settings;
}

namespace {

std::expected<ResponseHead, velmora::Error> perform_get(
    CURL* handle, const ClientSettings& settings, const std::string& url, const HeadHandler& on_head,
    const BodySink& on_body, const Headers& extra_headers,
    std::optional<std::chrono::milliseconds> whole_body_limit) {
    // The handle keeps its connection cache between requests; only the per-request options are reset.
    curl_easy_reset(handle);

    Transfer transfer;
    transfer.on_head = &on_head;
    transfer.on_body = &on_body;
    transfer.follow_redirects = settings.max_redirects != 0;
    transfer.idle_limit = settings.wait_limit;
    transfer.body_limit = whole_body_limit;
    transfer.minimum_rate = settings.minimum_rate;
    CallbackContext context{&transfer, handle};

    HeaderList header_list;
    const auto append_header = [&header_list](const std::string& line) {
        curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
        if (!extended) {
            throw std::bad_alloc();
        }
        (void)header_list.release();
        header_list.reset(extended);
    };
    const auto overridden = [&extra_headers](const std::string& name) {
        return std::ranges::any_of(
            extra_headers, [&name](const Header& header) { return equal_ignoring_case(header.first, name); });
    };
    for (const Headers* list : {&settings.headers, &extra_headers}) {
        for (const auto& [name, value] : *list) {
            if (list == &settings.headers && overridden(name)) {
                continue;  // the request's own header takes its place
            }
            // "Name;" is libcurl's way of sending a header with an empty value.
            std::string line = name;
            if (value.empty()) {
                line += ';';
            } else {
                line += ": ";
                line += value;
            }
            append_header(line);
        }
    }

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, transfer.follow_redirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, settings.max_redirects);
    if (!settings.user_agent.empty()) {
        curl_easy_setopt(handle, CURLOPT_USERAGENT, settings.user_agent.c_str());
    }
    if (header_list) {
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    }
    if (settings.wait_limit) {
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.wait_limit->count()));
    }
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(kMaxPiece));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &context);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body_piece);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

    if (settings.overall_limit) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.overall_limit->count()));
    }
    transfer.begin(Clock::now());
    const CURLcode code = curl_easy_perform(handle);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);

    if (transfer.callback_error) {
        std::rethrow_exception(transfer.callback_error);
    }
    if (transfer.stopped_by_caller) {
        return std::move(transfer.head);
    }
    if (code == CURLE_OK) {
        // A response without a body, or one whose head was never passed on (a 3xx that was not followed).
        if (!deliver_head(transfer, handle)) {
            if (transfer.callback_error) {
                std::rethrow_exception(transfer.callback_error);
            }
        }
        return std::move(transfer.head);
    }

    const FailureKind kind = transfer.timed_out
                                 ? (transfer.head_delivered ? FailureKind::body : FailureKind::request)
                                 : classify(code, transfer);
    std::string cause =
        error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    std::string_view failed_url;
    if (kind != FailureKind::builder) {
        char* effective_url = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK && effective_url) {
            failed_url = effective_url;
        } else {
            failed_url = url;
        }
    }
    return std::unexpected(failure(kind, failed_url, std::move(cause)));
}

}  // namespace

std::expected<ResponseHead, velmora::Error> HttpClient::get(const std::string& url,
                                                            const HeadHandler& on_head,
                                                            const BodySink& on_body,
                                                            const Headers& extra_headers,
                                                            BodyWait body_wait) {
    const auto whole_body_limit = body_wait == BodyWait::whole_body
                                      ? impl_->settings.wait_limit
                                      : std::optional<std::chrono::milliseconds>{};
    return perform_get(impl_->handle.get(), impl_->settings, url, on_head, on_body, extra_headers,
                       whole_body_limit);
}

std::expected<Response, velmora::Error> HttpClient::get_all(const std::string& url,
                                                            const Headers& extra_headers) {
    std::string body;
    const BodySink collect = [&body](std::span<const std::byte> piece) {
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    };
    auto head = perform_get(impl_->handle.get(), impl_->settings, url, HeadHandler{}, collect, extra_headers,
                            impl_->settings.wait_limit);
    if (!head) {
        return std::unexpected(std::move(head).error());
    }
    return Response{std::move(head).value(), std::move(body)};
}

}  // namespace velmora::net
