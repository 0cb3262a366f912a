/*
 * Runs one HTTP GET on a libcurl easy handle and turns its end into a response head or an error.
 * An owner calls prepare(), then begin(), lets libcurl run the handle, and passes the result code
 * to conclude(). Meanwhile libcurl calls the header, body and progress callbacks, which share one
 * TransferState: they pass on the head and body and note why a transfer must stop. conclude()
 * reads those notes before the code, since a stop asked for by a callback reaches it only as a
 * general libcurl failure.
 */
#include "easy_transfer.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <thread>
#include <utility>

namespace velmora::net::detail {

// Throws instead of returning null, so a caller may use the handle unchecked.
CurlHandle new_easy_handle() {
    CurlHandle handle(curl_easy_init());
    if (!handle) {
        throw std::bad_alloc();
    }
    return handle;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // Texts of different length are unequal. The casts matter because std::tolower is undefined
    // for negative char values, which bytes above 127 can be.
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

namespace {

// Line ends are stripped at the back only, so the bare line end that closes a header block becomes
// an empty text, which on_header_line tests for.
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

// Delivers the head to the caller once. Returns false when the transfer is to stop.
bool deliver_head(TransferState& transfer) {
    if (transfer.head_delivered) {
        // Later calls come from further body pieces, from trailers and from conclude(); they only
        // repeat the caller's decision.
        return !transfer.stopped_by_caller;
    }
    // Set before the handler runs, so that a handler that throws or refuses is not called a second
    // time.
    transfer.head_delivered = true;
    transfer.head_time = Clock::now();
    transfer.last_activity = *transfer.head_time;
    // Moving the headers out fixes the head: trailer lines after the body go to block_headers and
    // leave it unchanged.
    transfer.head.headers = std::move(transfer.block_headers);
    transfer.block_headers.clear();
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.head.status = status != 0 ? status : transfer.block_status;
    char* effective_url = nullptr;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK &&
        effective_url) {
        transfer.head.url = effective_url;
    }
    if (transfer.on_head && *transfer.on_head) {
        try {
            if (!(*transfer.on_head)(transfer.head)) {
                transfer.stopped_by_caller = true;
            }
        } catch (...) {
            // An exception must not unwind through libcurl's C code. It is kept here, the transfer
            // is stopped, and conclude() throws it again.
            transfer.callback_error = std::current_exception();
        }
    }
    return !transfer.stopped_by_caller && !transfer.callback_error;
}

// Called by libcurl once for each header line, including the status line and the closing empty
// line. Any return value other than the line's length makes libcurl abort the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    TransferState& transfer = *static_cast<TransferState*>(user);
    const size_t length = size * count;
    transfer.last_activity = Clock::now();
    transfer.bytes_arrived += length;
    const std::string_view line(data, length);
    const std::string_view content = trim(line);

    // A status line opens a new block, so whatever an earlier response in a redirect chain left
    // behind is dropped here.
    if (content.starts_with("HTTP/")) {
        transfer.block_status = 0;
        transfer.block_has_location = false;
        transfer.block_headers.clear();
        const auto space = content.find(' ');
        if (space != std::string_view::npos) {
            long status = 0;
            // For "HTTP/1.1 200 OK" the three characters after the blank give 2, 20, 200. A
            // non-digit ends the number early, and a line without a blank leaves the status at 0.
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
        // A 302 with a Location is skipped when redirects are followed, but is the response itself
        // when they are not. A 304, or a 3xx without Location, is passed on either way.
        const bool followed_redirect = transfer.follow_redirects && status >= 300 && status < 400 &&
                                       status != 304 && transfer.block_has_location;
        if (interim || followed_redirect) {
            transfer.block_headers.clear();
            if (followed_redirect && transfer.idle_limit) {
                // Each followed redirect gives the next server a full wait of its own for the
                // final head.
                transfer.head_deadline = Clock::now() + *transfer.idle_limit;
            }
            return length;
        }
        return deliver_head(transfer) ? length : 0;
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

// Moves the clocks of the wait limits past the time a transfer was held back by its throttle.
void restart_clocks(TransferState& transfer) {
    const auto now = Clock::now();
    // Shifts the start of the body time by the length of the hold. With the head at 10 s and a
    // hold from 12 s to 15 s, it becomes 13 s, so 2 s have been used both before and after. The
    // head deadline needs no shift, as only body pieces are held and the head goes out before
    // them.
    if (transfer.head_time) {
        *transfer.head_time += now - transfer.held_since;
    }
    transfer.last_activity = now;
    transfer.window_start = now;
    transfer.window_start_bytes = transfer.bytes_arrived;
}

// Whether the piece may go on now; otherwise the transfer is held (paused) or has waited here.
bool pass_throttle(TransferState& transfer, std::size_t length) {
    Throttle& throttle = *transfer.throttle;
    auto wait = throttle.wait();
    if (wait.count() > 0) {
        transfer.held_since = Clock::now();
        // A transfer that shares its thread with others must not sleep here, since that would
        // stall them all; it pauses, and its owner calls release() later.
        if (transfer.hold_by_pausing) {
            transfer.held = true;
            return false;
        }
        for (; wait.count() > 0; wait = throttle.wait()) {
            // Sleeps in steps of at most kPausedRecheck and asks again, so a changed answer from
            // the throttle takes effect soon.
            std::this_thread::sleep_for(std::min(wait, Throttle::kPausedRecheck));
        }
        restart_clocks(transfer);
    }
    // Counted only when the piece goes through. A paused piece is delivered again and would
    // otherwise be charged twice.
    throttle.take(length);
    return true;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
    TransferState& transfer = *static_cast<TransferState*>(user);
    const size_t length = size * count;
    // The closing empty header line has normally delivered the head already; the call then just
    // tells whether to go on.
    if (!deliver_head(transfer)) {
        return 0;
    }
    if (transfer.throttle && length > 0 && !pass_throttle(transfer, length)) {
        return CURL_WRITEFUNC_PAUSE;  // the same piece comes again once the transfer goes on
    }
    transfer.bytes_arrived += length;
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
// the server that lasts too long), the wait for the final head, the whole-body bound and the minimum rate.
int on_progress(void* user, curl_off_t /*download_total*/, curl_off_t downloaded, curl_off_t /*upload_total*/,
                curl_off_t /*uploaded*/) {
    TransferState& transfer = *static_cast<TransferState*>(user);
    if (transfer.held) {
        return 0;  // nothing is expected of the server while the transfer holds its bytes back
    }
    const auto now = Clock::now();
    // Any change counts as activity, even a counter that starts again from a lower value.
    if (downloaded != transfer.last_downloaded) {
        transfer.last_downloaded = downloaded;
        transfer.last_activity = now;
    }
    if (transfer.idle_limit && now - transfer.last_activity > *transfer.idle_limit) {
        // Returning 1 makes libcurl abort; timed_out lets conclude() tell this from other
        // failures.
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
    // With a window of 10 s and 1000 bytes, 999 bytes end the transfer, while 1000 open the next
    // window. Header bytes count too, and the first window opens in begin(), so connecting uses up
    // part of it.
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

FailureKind classify(CURLcode code, const TransferState& transfer) {
    // A 302 that names an unsupported scheme leaves block_status at 302 and so counts as a
    // redirect failure, although its head was never delivered.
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

// Keeps pointers to both handlers and to the throttle, and gives libcurl pointers to state_,
// error_buffer_ and the header list. All of these must stay alive and in place until the transfer
// has ended.
void EasyTransfer::prepare(CURL* handle, const ClientSettings& settings, const std::string& url,
                           const HeadHandler& on_head, const BodySink& on_body, const Headers& extra_headers,
                           BodyWait body_wait, bool hold_by_pausing) {
    // The handle keeps its connection cache between requests; only the per-request options are reset.
    curl_easy_reset(handle);
    url_ = url;
    error_buffer_[0] = '\0';
    // Freed only after the reset above, when the handle no longer refers to the old list.
    header_list_.reset();

    state_ = TransferState{};
    state_.on_head = &on_head;
    state_.on_body = &on_body;
    state_.handle = handle;
    state_.follow_redirects = settings.max_redirects != 0;
    state_.idle_limit = settings.wait_limit;
    state_.body_limit =
        body_wait == BodyWait::whole_body ? settings.wait_limit : std::optional<std::chrono::milliseconds>{};
    state_.minimum_rate = settings.minimum_rate;
    state_.throttle = settings.throttle.get();
    state_.hold_by_pausing = hold_by_pausing;

    const auto append_header = [this](const std::string& line) {
        // Returns the start of the list, or null on failure with the old list intact and still
        // owned by header_list_.
        curl_slist* extended = curl_slist_append(header_list_.get(), line.c_str());
        if (!extended) {
            throw std::bad_alloc();
        }
        (void)header_list_.release();
        // Ownership is given up first because `extended` is usually the same pointer; a plain
        // reset would free the list just extended.
        header_list_.reset(extended);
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
                // "Name:" with nothing after it would instead tell libcurl to leave out its own
                // header of that name.
                line += ';';
            } else {
                line += ": ";
                line += value;
            }
            append_header(line);
        }
    }

    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(handle, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, state_.follow_redirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, settings.max_redirects);
    // HTTP/2 where the server offers it during the TLS handshake; HTTP/1.1 otherwise.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (!settings.user_agent.empty()) {
        curl_easy_setopt(handle, CURLOPT_USERAGENT, settings.user_agent.c_str());
    }
    if (!settings.certificate_authorities.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.certificate_authorities.c_str());
    }
    if (header_list_) {
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list_.get());
    }
    if (settings.wait_limit) {
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.wait_limit->count()));
    }
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(kMaxPiece));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state_);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body_piece);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state_);
    // libcurl calls the progress function only with this set to 0; without it none of the limits
    // in on_progress would apply.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state_);
    if (settings.overall_limit) {
        // libcurl enforces this one itself, so timed_out stays false and the cause is in libcurl's
        // words.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.overall_limit->count()));
    }
}

// Starts the clocks; call it after prepare(), which clears them, and right before the transfer
// runs.
void EasyTransfer::begin() {
    const auto now = Clock::now();
    state_.last_activity = now;
    state_.window_start = now;
    if (state_.idle_limit) {
        state_.head_deadline = now + *state_.idle_limit;
    }
}

// Call this before unpausing the handle: unpausing may deliver the held piece at once and hold the
// transfer again, and a later release() would wipe out that new hold.
void EasyTransfer::release() {
    state_.held = false;
    restart_clocks(state_);
}

std::expected<ResponseHead, velmora::Error> EasyTransfer::conclude(CURLcode code) {
    CURL* handle = state_.handle;
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    if (state_.callback_error) {
        std::rethrow_exception(state_.callback_error);
    }
    // A stop by the caller is not a failure, whatever code libcurl reports; the head received so
    // far is returned.
    if (state_.stopped_by_caller) {
        return std::move(state_.head);
    }
    if (code == CURLE_OK) {
        // A response without a body, or one whose head was never passed on (a 3xx that was not followed).
        if (!deliver_head(state_) && state_.callback_error) {
            std::rethrow_exception(state_.callback_error);
        }
        return std::move(state_.head);
    }

    const FailureKind kind = state_.timed_out
                                 ? (state_.head_delivered ? FailureKind::body : FailureKind::request)
                                 : classify(code, state_);
    // For a limit that ran out, libcurl could only say that a callback aborted, so a text of our
    // own is used. Otherwise the error buffer is preferred, with the general text for the code
    // when it is empty.
    std::string cause = state_.timed_out           ? std::string(kStallCause)
                        : error_buffer_[0] != '\0' ? std::string(error_buffer_)
                                                   : std::string(curl_easy_strerror(code));
    std::string_view failed_url;
    if (kind != FailureKind::builder) {
        char* effective_url = nullptr;
        // After redirects this is the address that actually failed, not the one first asked for.
        if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK && effective_url) {
            failed_url = effective_url;
        } else {
            failed_url = url_;
        }
    }
    return std::unexpected(failure(kind, failed_url, std::move(cause)));
}

}  // namespace velmora::net::detail
