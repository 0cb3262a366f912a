#include "velmora/net/concurrent_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "easy_transfer.h"
#include "velmora/net/throttle.h"

namespace velmora::net {

namespace {

struct MultiHandleDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiHandleDeleter>;

// One place for a transfer: an easy handle, reused from one request to the next, and the request it runs.
struct Slot {
    detail::CurlHandle handle = detail::new_easy_handle();
    detail::EasyTransfer transfer;
    Request request;
    bool busy = false;
};

// A source of one request, for get().
class SingleRequest final : public RequestSource {
  public:
    explicit SingleRequest(Request request) : request_(std::move(request)) {}
    std::optional<Request> next() override { return std::exchange(request_, std::nullopt); }
    [[nodiscard]] bool exhausted() const override { return !request_.has_value(); }

  private:
    std::optional<Request> request_;
};

}  // namespace

struct ConcurrentClient::Impl {
    ClientSettings settings;
    std::size_t limit = 1;
    MultiHandle multi;
    std::vector<std::unique_ptr<Slot>> slots;  // created as needed, up to `limit`
    std::size_t active = 0;

    Slot& free_slot() {
        for (auto& slot : slots) {
            if (!slot->busy) {
                return *slot;
            }
        }
        slots.push_back(std::make_unique<Slot>());
        return *slots.back();
    }

    void start(Request request) {
        Slot& slot = free_slot();
        slot.request = std::move(request);
        const Request& held = slot.request;
        slot.transfer.prepare(slot.handle.get(), settings, held.url, held.on_head, held.on_body, held.headers,
                              held.body_wait, true);
        // Wait for a connection being opened to the same server, to share it if it turns out to speak
        // HTTP/2, rather than opening one more.
        curl_easy_setopt(slot.handle.get(), CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(slot.handle.get(), CURLOPT_PRIVATE, &slot);
        slot.transfer.begin();
        if (curl_multi_add_handle(multi.get(), slot.handle.get()) != CURLM_OK) {
            throw std::bad_alloc();
        }
        slot.busy = true;
        ++active;
    }

    // Takes an ended transfer out of the multi handle and hands its outcome to its request.
    void finish(CURL* handle, CURLcode code) {
        void* data = nullptr;
        curl_easy_getinfo(handle, CURLINFO_PRIVATE, &data);
        Slot& slot = *static_cast<Slot*>(data);
        curl_multi_remove_handle(multi.get(), handle);
        slot.busy = false;
        --active;
        auto outcome = slot.transfer.conclude(code);  // may still call the request's head handler
        Request request = std::move(slot.request);
        if (request.on_end) {
            request.on_end(std::move(outcome));
        }
    }

    // Ends whatever still runs, when run() is left by an exception.
    void abandon() {
        for (auto& slot : slots) {
            if (slot->busy) {
                curl_multi_remove_handle(multi.get(), slot->handle.get());
                slot->busy = false;
                slot->request = Request{};
            }
        }
        active = 0;
    }

    // Lets the transfers the throttle held back go on once it allows; how long until it may, when some
    // still wait.
    std::optional<std::chrono::milliseconds> release_held() {
        if (!settings.throttle) {
            return std::nullopt;
        }
        std::optional<std::chrono::milliseconds> wait;
        for (auto& slot : slots) {
            if (!slot->busy || !slot->transfer.held()) {
                continue;
            }
            const auto remaining = settings.throttle->wait();
            if (remaining.count() > 0) {
                wait = remaining;
                continue;
            }
            slot->transfer.release();
            // May hand the held piece over at once, and be held again by it.
            curl_easy_pause(slot->handle.get(), CURLPAUSE_CONT);
        }
        return wait;
    }

    // Ends every transfer libcurl has finished; false when none had.
    bool collect_ended() {
        bool ended = false;
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                CURL* handle = message->easy_handle;
                const CURLcode code = message->data.result;
                finish(handle, code);  // `message` is no longer valid after this
                ended = true;
            }
        }
        return ended;
    }

    void run(RequestSource& source) {
        struct AbandonOnThrow {
            Impl& impl;
            ~AbandonOnThrow() {
                if (impl.active > 0) {
                    impl.abandon();
                }
            }
        } guard{*this};

        for (;;) {
            while (active < limit && !source.exhausted()) {
                auto request = source.next();
                if (!request) {
                    break;
                }
                start(std::move(*request));
            }
            if (active == 0 && source.exhausted()) {
                return;
            }
            int running = 0;
            curl_multi_perform(multi.get(), &running);
            const bool ended = collect_ended();
            const auto held_wait = release_held();
            source.tick();
            if (!ended) {
                long timeout = -1;
                curl_multi_timeout(multi.get(), &timeout);
                long tick = static_cast<long>(kTickInterval.count());
                if (held_wait) {
                    tick = std::min(tick, static_cast<long>(held_wait->count()));
                }
                const long wait = timeout < 0 || timeout > tick ? tick : timeout;
                curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait), nullptr);
            }
        }
    }
};

ConcurrentClient::ConcurrentClient(ClientSettings settings, std::size_t limit)
    : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->limit = std::max<std::size_t>(limit, 1);
    impl_->multi.reset(curl_multi_init());
    if (!impl_->multi) {
        throw std::bad_alloc();
    }
    const auto connections = static_cast<long>(impl_->limit);
    CURLM* multi = impl_->multi.get();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections);
}

ConcurrentClient::~ConcurrentClient() {
    // Easy handles leave the multi handle before either is cleaned up.
    if (impl_->active > 0) {
        impl_->abandon();
    }
    impl_->slots.clear();
}

void ConcurrentClient::run(RequestSource& source) {
    impl_->run(source);
}

std::expected<ResponseHead, velmora::Error> ConcurrentClient::get(const std::string& url,
                                                                  const HeadHandler& on_head,
                                                                  const BodySink& on_body,
                                                                  const Headers& extra_headers,
                                                                  BodyWait body_wait) {
    std::optional<std::expected<ResponseHead, velmora::Error>> outcome;
    SingleRequest source(
        Request{url, extra_headers, on_head, on_body,
                [&outcome](std::expected<ResponseHead, velmora::Error> ended) { outcome = std::move(ended); },
                body_wait});
    impl_->run(source);
    if (!outcome) {  // run() ends every transfer it starts through on_end, or leaves by an exception
        return std::unexpected(failure(FailureKind::request, url));
    }
    return std::move(*outcome);
}

void ConcurrentClient::wake() {
    curl_multi_wakeup(impl_->multi.get());
}

std::size_t ConcurrentClient::limit() const {
    return impl_->limit;
}

const ClientSettings& ConcurrentClient::settings() const {
    return impl_->settings;
}

}  // namespace velmora::net
