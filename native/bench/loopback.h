#pragma once

// Addresses and ports on 127.0.0.1, for the servers the bench starts.

#include <netinet/in.h>

#include <cstdint>

namespace velmora::bench {

[[nodiscard]] sockaddr_in loopback_address(std::uint16_t port);

// True when something accepts connections at 127.0.0.1:port.
[[nodiscard]] bool accepts_connections(std::uint16_t port);

// A port that was free on 127.0.0.1 a moment ago.
[[nodiscard]] std::uint16_t free_port();

}  // namespace velmora::bench
