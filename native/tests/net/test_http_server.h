#pragma once

// A real HTTP server on 127.0.0.1 and a free port, running in the test process for the lifetime of the
// object. Handlers that must hang use wait_or_stop() so the server still stops promptly.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmora::testing {

class TestHttpServer {
  public:
    TestHttpServer() {
        server_.set_keep_alive_max_count(1000);
        server_.set_keep_alive_timeout(60);
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            throw std::runtime_error("cannot bind a test server");
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    ~TestHttpServer() { stop(); }

    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }

    // Blocks a handler for `duration`, or until the server stops.
    void wait_or_stop(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, duration, [this] { return stopping_; });
    }

    [[nodiscard]] httplib::Server& server() { return server_; }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::string url(const std::string& path) const { return base() + path; }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline int refused_port() {
    httplib::Server probe;
    const int port = probe.bind_to_any_port("127.0.0.1");
    return port;
}

}  // namespace velmora::testing
