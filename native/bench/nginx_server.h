#pragma once

// nginx serving a folder on loopback with a configuration and temporary folders of its own.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::bench {

// Additions to the configuration (for the tests that need TLS or an access log).
struct NginxExtras {
    std::string listen;  // words after the listen address, e.g. "ssl http2"
    std::string http;    // lines of the http block
    std::string server;  // lines of the server block
};

class NginxServer {
  public:
    // Starts nginx in the foreground as one process (no master, no change of user) serving `root` at
    // http://127.0.0.1:port()/, keeping its configuration, logs and temporary folders in `state_dir`.
    // Throws when it cannot be started.
    NginxServer(const std::filesystem::path& state_dir, const std::filesystem::path& root,
                const NginxExtras& extras = {});
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Additions that log the body bytes of every response, one number a line, to `log`.
[[nodiscard]] NginxExtras body_bytes_log(const std::filesystem::path& log);
// Bytes of response bodies nginx logged (with body_bytes_log) since the log was last cleared; clears it.
[[nodiscard]] std::uint64_t take_logged_bytes(const std::filesystem::path& log);

// A program by name on PATH; empty when there is none.
[[nodiscard]] std::filesystem::path find_on_path(std::string_view program);
// The nginx program: on PATH, or in /usr/sbin where Debian puts it. Empty when there is none.
[[nodiscard]] std::filesystem::path find_nginx();

}  // namespace velmora::bench
