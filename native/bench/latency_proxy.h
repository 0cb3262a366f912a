#pragma once

// A TCP relay on loopback that delays every byte by half a round trip in each direction, and a new
// connection's first bytes by one more round trip, as TCP's handshake costs on a real network; with a rate,
// each direction is also a link of that many bytes per second that all connections share. The kernel's netem
// would do this, but is not available everywhere the bench runs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora::bench {

class LatencyProxy {
  public:
    // Listens on 127.0.0.`host` (port()) and relays each connection to 127.0.0.1:upstream_port, on a thread
    // of its own until destroyed. `bytes_per_second` 0: no limit but the loopback's.
    LatencyProxy(std::uint16_t upstream_port, std::chrono::milliseconds round_trip,
                 double bytes_per_second = 0, std::uint8_t host = 1);
    ~LatencyProxy();
    LatencyProxy(const LatencyProxy&) = delete;
    LatencyProxy& operator=(const LatencyProxy&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.N:PORT".
    [[nodiscard]] std::string origin() const;
    // Bytes relayed to the clients so far (response headers included): what they received from this host.
    [[nodiscard]] std::uint64_t delivered() const;
    // Closes the listener and cuts every connection, as a host that goes down: clients then see their
    // transfers end short and new connections refused. The figures stay readable.
    void stop();
    // Relays nothing more, and answers no new connection, with every connection left open: a host that
    // stalls. stop() ends that too.
    void hang();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::bench
