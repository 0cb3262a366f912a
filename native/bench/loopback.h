#pragma once

// Addresses and ports on 127.0.0.1, for the servers the bench starts.

#include <netinet/in.h>

#include <cstdint>

namespace velmora::bench {

// 127.0.0.`host`: the whole 127.0.0.0/8 range is the loopback, so servers on other addresses of it look like
// other hosts to a client (one that limits its connections per host, for instance).
[[nodiscard]] sockaddr_in loopback_address(std::uint16_t port, std::uint8_t host = 1);

// True when something accepts connections at 127.0.0.1:port.
[[nodiscard]] bool accepts_connections(std::uint16_t port);

// A port that was free on 127.0.0.1 a moment ago.
[[nodiscard]] std::uint16_t free_port();

}  // namespace velmora::bench
