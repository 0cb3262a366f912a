#pragma once

// Several GET requests at once over libcurl's multi interface: at most `limit` transfers in flight, started
// in the order their source gives them; connections kept and reused from one request to the next (at most
// `limit` of them to a host); HTTP/2 streams multiplexed over one connection when a server offers HTTP/2
// over TLS. Each transfer keeps the rules of ClientSettings (wait limit, minimum rate, redirects) on its own,
// as a request of HttpClient does.
//
// One thread drives it: run() calls the source and every handler on the calling thread, one at a time, so
// they need no locks of their own. wake() alone may be called from other threads.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/error.h"
#include "velmora/net/http_client.h"

namespace velmora::net {

// Receives the outcome of one transfer, as HttpClient::get() gives it.
using TransferEnd = std::function<void(std::expected<ResponseHead, velmora::Error>)>;

struct Request {
    std::string url;  // http or https
    Headers headers;  // sent after the client's own
    HeadHandler on_head;
    BodySink on_body;
    TransferEnd on_end;  // called once, when the transfer has ended whichever way
    BodyWait body_wait = BodyWait::per_read;
};

// Where a run's requests come from.
class RequestSource {
  public:
    RequestSource() = default;
    virtual ~RequestSource() = default;
    RequestSource(const RequestSource&) = delete;
    RequestSource& operator=(const RequestSource&) = delete;

    // The next request, asked for whenever a transfer may start; std::nullopt when none is ready yet (the
    // run asks again after a transfer ends, at the next tick, or after wake()).
    virtual std::optional<Request> next() = 0;
    // True once no request will come any more.
    [[nodiscard]] virtual bool exhausted() const = 0;
    // Called after each round of transfer work, and at least every kTickInterval while the run waits.
    virtual void tick() {}
};

inline constexpr std::chrono::milliseconds kTickInterval{250};

class ConcurrentClient {
  public:
    // `limit` below 1 counts as 1: one transfer at a time.
    ConcurrentClient(ClientSettings settings, std::size_t limit);
    ~ConcurrentClient();
    ConcurrentClient(const ConcurrentClient&) = delete;
    ConcurrentClient& operator=(const ConcurrentClient&) = delete;
    ConcurrentClient(ConcurrentClient&&) = delete;
    ConcurrentClient& operator=(ConcurrentClient&&) = delete;

    // Runs the source's requests, at most limit() at once, until the source is exhausted and every transfer
    // has ended. An exception thrown by the source or a handler ends every transfer still running (without
    // calling their on_end) and leaves run().
    void run(RequestSource& source);

    // One request alone, blocking, over the same connections as run(): as HttpClient::get().
    [[nodiscard]] std::expected<ResponseHead, velmora::Error> get(const std::string& url,
                                                                  const HeadHandler& on_head,
                                                                  const BodySink& on_body,
                                                                  const Headers& extra_headers = {},
                                                                  BodyWait body_wait = BodyWait::per_read);

    // Makes a waiting run() ask its source again at once. Callable from any thread while the client exists.
    void wake();

    [[nodiscard]] std::size_t limit() const;
    [[nodiscard]] const ClientSettings& settings() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::net
