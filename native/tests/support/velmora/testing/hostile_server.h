#pragma once

// An HTTP/1.1 server on 127.0.0.1 that answers with whatever bytes a test writes, at whatever pace: endless
// or oversized bodies, a byte at a time, header lines far apart, or nothing at all. It reads each request
// (request line and headers; bodies are not expected) and hands it to the test's handler together with a
// Reply to write the raw answer through. Connections are kept open for further requests unless the handler
// closes them. Every wait and write ends promptly when the server stops, so a handler may be endless.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

struct HostileRequest {
    std::string method;
    std::string target;  // as sent: "/patches/x/files/a%20b"
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name, compared without regard to letter case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                return value;
            }
        }
        return std::nullopt;
    }
};

class HostileServer;

// The answer to one request, written as raw bytes.
class HostileReply {
  public:
    // Sends the bytes; false once the client has gone or the server is stopping.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            if (stopping_()) {
                return false;
            }
            const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            sent_ += static_cast<std::uint64_t>(sent);
            total_ += static_cast<std::uint64_t>(sent);
        }
        return true;
    }

    // A status line and headers, ended by the blank line: head(200, "OK", {{"Content-Length", "5"}}).
    bool head(int status, std::string_view reason,
              const std::vector<std::pair<std::string, std::string>>& headers) {
        std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
        for (const auto& [name, value] : headers) {
            text += name + ": " + value + "\r\n";
        }
        return write(text + "\r\n");
    }

    // Waits, or returns false at once when the server stops.
    bool pause(std::chrono::milliseconds duration) { return wait_(duration); }

    // Sends `bytes` one piece of `piece` bytes at a time, `gap` apart.
    bool drip(std::string_view bytes, std::size_t piece, std::chrono::milliseconds gap) {
        while (!bytes.empty()) {
            const auto part = bytes.substr(0, piece);
            if (!write(part) || (bytes.size() > part.size() && !pause(gap))) {
                return false;
            }
            bytes.remove_prefix(part.size());
        }
        return true;
    }

    // Ends the connection after this reply.
    void close() { close_ = true; }

    [[nodiscard]] std::uint64_t bytes_sent() const { return sent_; }

  private:
    friend class HostileServer;
    HostileReply(int socket, std::atomic<std::uint64_t>& total, std::function<bool()> stopping,
                 std::function<bool(std::chrono::milliseconds)> wait)
        : socket_(socket), total_(total), stopping_(std::move(stopping)), wait_(std::move(wait)) {}

    int socket_;
    std::atomic<std::uint64_t>& total_;
    std::function<bool()> stopping_;
    std::function<bool(std::chrono::milliseconds)> wait_;
    std::uint64_t sent_ = 0;
    bool close_ = false;
};

class HostileServer {
  public:
    using Handler = std::function<void(const HostileRequest&, HostileReply&)>;

    explicit HostileServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener_);
            throw std::runtime_error("cannot start the hostile test server");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~HostileServer() { stop(); }
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    void stop() {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
            for (const int socket : open_sockets_) {
                ::shutdown(socket, SHUT_RDWR);
            }
        }
        released_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& thread : connections_) {
            thread.join();
        }
        ::close(listener_);
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::string url(std::string_view target) const { return base() + std::string(target); }

    // Every request so far, in arrival order.
    [[nodiscard]] std::vector<HostileRequest> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    // Body and head bytes written to clients so far.
    [[nodiscard]] std::uint64_t bytes_sent() const { return bytes_sent_; }
    // Connections being served right now.
    [[nodiscard]] int open_connections() const {
        const std::lock_guard lock(mutex_);
        return static_cast<int>(open_sockets_.size());
    }

  private:
    void accept_loop() {
        for (;;) {
            const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                if (socket >= 0) {
                    ::close(socket);
                }
                return;
            }
            if (socket < 0) {
                continue;
            }
            open_sockets_.push_back(socket);
            connections_.emplace_back([this, socket] { serve(socket); });
        }
    }

    bool stopping() const {
        const std::lock_guard lock(mutex_);
        return stopping_;
    }

    bool wait(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex_);
        return !released_.wait_for(lock, duration, [this] { return stopping_; });
    }

    // Reads one request head; empty at the end of the connection.
    static std::optional<HostileRequest> read_request(int socket, std::string& pending) {
        std::size_t end = 0;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            char buffer[4096];
            const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return std::nullopt;
            }
            pending.append(buffer, static_cast<std::size_t>(count));
        }
        const std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        HostileRequest request;
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto first_space = request_line.find(' ');
        const auto second_space = request_line.find(' ', first_space + 1);
        request.method = request_line.substr(0, first_space);
        request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line =
                head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                const auto value_start = line.find_first_not_of(' ', colon + 1);
                request.headers.emplace_back(
                    line.substr(0, colon), value_start == std::string::npos ? "" : line.substr(value_start));
            }
        }
        return request;
    }

    void serve(int socket) {
        std::string pending;
        while (auto request = read_request(socket, pending)) {
            {
                const std::lock_guard lock(mutex_);
                requests_.push_back(*request);
            }
            HostileReply reply(
                socket, bytes_sent_, [this] { return stopping(); },
                [this](std::chrono::milliseconds duration) { return wait(duration); });
            handler_(*request, reply);
            if (reply.close_ || stopping()) {
                break;
            }
        }
        {
            const std::lock_guard lock(mutex_);
            std::erase(open_sockets_, socket);
        }
        ::close(socket);
    }

    Handler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable released_;
    bool stopping_ = false;
    std::vector<int> open_sockets_;
    std::vector<HostileRequest> requests_;
    std::list<std::thread> connections_;
    std::atomic<std::uint64_t> bytes_sent_{0};
    std::thread acceptor_;  // last: started once everything above exists
};

}  // namespace velmora::testing
