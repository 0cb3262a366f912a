#pragma once

// A real HTTP server on 127.0.0.1 and a free port, running in the test process for the lifetime of the
// object. Handlers that must hang use wait_or_stop() so the server still stops promptly.
//
// Routes are added through server() before the server listens (cpp-httplib does not allow them after): it
// starts listening when its address is first asked for, which no client can do without, and server() refuses
// once it listens.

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

    // For adding routes and settings, before the server listens.
    [[nodiscard]] httplib::Server& server() {
        if (listening_) {
            throw std::logic_error("a test server's routes are added before it listens");
        }
        return server_;
    }
    // The address, which makes the server listen with the routes it has.
    [[nodiscard]] int port() const {
        listen();
        return port_;
    }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
    [[nodiscard]] std::string url(const std::string& path) const { return base() + path; }

  private:
    // Starting to listen is not a change a caller sees: the address was fixed when the port was bound.
    void listen() const {
        std::call_once(listen_once_, [this] {
            listening_ = true;
            thread_ = std::thread([this] { server_.listen_after_bind(); });
            while (!server_.is_running()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    mutable httplib::Server server_;
    int port_ = 0;
    mutable std::once_flag listen_once_;
    mutable std::atomic<bool> listening_ = false;
    mutable std::thread thread_;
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
