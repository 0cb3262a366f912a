/*
 * Relays TCP connections between loopback clients and one upstream port while imposing a chosen
 * latency and, optionally, a bandwidth. An accept thread pairs a client with an upstream socket in
 * a Connection, where each direction has a reader and a writer thread joined by a queue. The
 * reader stamps what it read with a due time, after booking its passage on the Link that all
 * connections share for that direction; the writer sleeps until then and sends. Atomic flags carry
 * hang() and stop() to the threads, and stop() ends the acceptor before it destroys the
 * connections.
 */
#include "latency_proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace velmora::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = std::size_t{64} * 1024;
// What one direction may hold in flight before it stops reading, as a socket's window would.
constexpr std::size_t kMaxQueued = std::size_t{8} * 1024 * 1024;
constexpr auto kHungRecheck = std::chrono::milliseconds(50);

// Bytes read at one moment, to be written on at `due`; no bytes marks the end of the stream.
struct Piece {
    Clock::time_point due;
    std::vector<char> bytes;
};

// One direction of a relayed connection: a reader queues what arrives, a writer sends it on when due.
struct Direction {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> queue;
    // Counts bytes from queueing until they are sent or dropped, so it includes the piece the
    // writer has already taken off the queue.
    std::size_t queued_bytes = 0;
};

// One direction of the link every connection shares: bytes pass through it one after another at its rate.
class Link {
  public:
    explicit Link(double bytes_per_second) : bytes_per_second_(bytes_per_second) {}

    // When `count` bytes ready at `ready` have passed through, after whatever entered the link before them.
    Clock::time_point pass(std::size_t count, Clock::time_point ready) {
        if (bytes_per_second_ <= 0) {
            return ready;
        }
        const std::lock_guard lock(mutex_);
        // An idle link saves up no credit, and a busy one makes later bytes wait. At 1,000,000
        // bytes/s, two pieces of 50,000 bytes both ready at 0 ms leave at 50 ms and 100 ms; a
        // third, ready at 300 ms, leaves at 350 ms.
        const auto start = std::max(ready, free_at_);
        free_at_ = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(count) / bytes_per_second_));
        return free_at_;
    }

  private:
    double bytes_per_second_;
    std::mutex mutex_;
    Clock::time_point free_at_{};
};

void set_no_delay(int socket) {
    const int on = 1;
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

class Connection {
  public:
    Connection(int client, int server, Clock::duration round_trip, Link& up, Link& down,
               std::atomic<std::uint64_t>& delivered, const std::atomic<bool>& hung)
        : client_(client), server_(server), hung_(hung) {
        set_no_delay(client_);
        set_no_delay(server_);
        const auto opened = Clock::now();
        const auto one_way = round_trip / 2;
        // The handshake's round trip: the client's first bytes reach the server no sooner than one round
        // trip and a half after it began to connect.
        threads_.emplace_back([this, opened, round_trip, one_way, &up] {
            read_loop(client_, upward_, opened + round_trip, one_way, up);
        });
        threads_.emplace_back([this] { write_loop(server_, upward_, nullptr); });
        threads_.emplace_back(
            [this, opened, one_way, &down] { read_loop(server_, downward_, opened, one_way, down); });
        threads_.emplace_back([this, &delivered] { write_loop(client_, downward_, &delivered); });
    }
    // The sockets are closed only after the joins, so no thread can use a descriptor number that
    // has been reused. A writer still sleeps until each queued piece is due, so the wait can last
    // until the latest due time.
    ~Connection() {
        cut();
        for (auto& thread : threads_) {
            thread.join();
        }
        ::close(client_);
        ::close(server_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Each of the four loops adds one as its last step, so a connection with one direction still
    // open is not finished.
    [[nodiscard]] bool finished() const { return finished_threads_ == 4; }

    // Ends both sides at once; the threads then finish on their own.
    void cut() {
        cut_ = true;
        ::shutdown(client_, SHUT_RDWR);
        ::shutdown(server_, SHUT_RDWR);
    }

  private:
    void read_loop(int from, Direction& direction, Clock::time_point earliest, Clock::duration one_way,
                   Link& link) {
        std::vector<char> buffer(kReadSize);
        for (;;) {
            ssize_t count = ::read(from, buffer.data(), buffer.size());
            while (count < 0 && errno == EINTR) {
                count = ::read(from, buffer.data(), buffer.size());
            }
            // End of stream and a read error look alike from here on: either leaves the piece
            // empty, which is the end mark.
            Piece piece{std::max(Clock::now(), earliest), {}};
            if (count > 0) {
                piece.bytes.assign(buffer.begin(), buffer.begin() + count);
                piece.due = link.pass(piece.bytes.size(), piece.due);
            }
            // Added after the link's time, as bytes first take their turn and then travel. With a
            // 20 ms round trip and no rate, client bytes read right after opening are due at 20 +
            // 10 = 30 ms. The end mark skips the link but cannot overtake data, since the writer
            // takes pieces in order.
            piece.due += one_way;
            enqueue(direction, std::move(piece));
            if (count <= 0) {
                break;
            }
        }
        ++finished_threads_;
    }

    // Waits while the direction holds its most, so that a slow reader slows the sender as a real link would.
    static void enqueue(Direction& direction, Piece piece) {
        std::unique_lock lock(direction.mutex);
        // The limit is tested before the piece is added, so a direction can exceed it by less than
        // one read: it holds at most 8 MiB - 1 byte + 64 KiB.
        direction.changed.wait(lock, [&] { return direction.queued_bytes < kMaxQueued; });
        direction.queued_bytes += piece.bytes.size();
        direction.queue.push_back(std::move(piece));
        lock.unlock();
        direction.changed.notify_all();
    }

    // `sent_total`, when given, counts every byte that reached `to`.
    void write_loop(int to, Direction& direction, std::atomic<std::uint64_t>* sent_total) {
        bool broken = false;
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(direction.mutex);
                direction.changed.wait(lock, [&] { return !direction.queue.empty(); });
                piece = std::move(direction.queue.front());
                direction.queue.pop_front();
            }
            std::this_thread::sleep_until(piece.due);
            while (hung_ && !cut_) {
                std::this_thread::sleep_for(kHungRecheck);
            }
            // Passes on only the half-close, so a client that has finished sending can still
            // receive the rest of its response.
            if (piece.bytes.empty()) {
                ::shutdown(to, SHUT_WR);
                break;
            }
            for (std::size_t sent = 0; !broken && sent < piece.bytes.size();) {
                const ssize_t count =
                    ::send(to, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
                if (count < 0 && errno == EINTR) {
                    continue;
                }
                if (count <= 0) {
                    broken = true;
                    cut();  // the readers then end, and this loop drains what is left
                } else {
                    sent += static_cast<std::size_t>(count);
                    if (sent_total != nullptr) {
                        *sent_total += static_cast<std::uint64_t>(count);
                    }
                }
            }
            {
                // Done for dropped pieces too: after a failed send, a reader waiting for room in
                // enqueue() must still get it, or its end mark would never arrive and this loop
                // would never end.
                const std::lock_guard lock(direction.mutex);
                direction.queued_bytes -= piece.bytes.size();
            }
            direction.changed.notify_all();
        }
        ++finished_threads_;
    }

    int client_;
    int server_;
    Direction upward_;    // client to server
    Direction downward_;  // server to client
    const std::atomic<bool>& hung_;
    std::atomic<bool> cut_{false};
    std::atomic<int> finished_threads_{0};
    std::vector<std::thread> threads_;  // last: started once everything above exists
};

}  // namespace

struct LatencyProxy::Impl {
    int listener = -1;
    std::uint16_t port = 0;
    std::uint8_t host = 1;
    std::uint16_t upstream_port = 0;
    Clock::duration round_trip{};
    std::unique_ptr<Link> up;
    std::unique_ptr<Link> down;
    std::atomic<bool> stopping{false};
    std::atomic<bool> hung{false};
    std::atomic<std::uint64_t> delivered{0};
    std::mutex mutex;  // guards connections and held_clients
    std::list<std::unique_ptr<Connection>> connections;
    std::vector<int> held_clients;  // accepted while hung, never answered
    std::thread acceptor;

    void accept_loop() {
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // Tested before the result, because stop() can wake accept with an error or just as a
            // client arrives; both must end the loop.
            if (stopping) {
                if (client >= 0) {
                    ::close(client);
                }
                return;
            }
            if (client < 0) {
                continue;
            }
            // The kernel has already completed the handshake, so the client sees an open
            // connection that stays silent.
            if (hung) {
                const std::lock_guard lock(mutex);
                held_clients.push_back(client);
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (server < 0) {
                ::close(client);
                continue;
            }
            const sockaddr_in address = loopback_address(upstream_port);
            if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(server);
                ::close(client);  // the client sees its connection closed
                continue;
            }
            const std::lock_guard lock(mutex);
            // Finished connections are reaped here, when a new one arrives; their own threads
            // cannot do it, since the destructor joins them.
            connections.remove_if([](const auto& connection) { return connection->finished(); });
            connections.push_back(
                std::make_unique<Connection>(client, server, round_trip, *up, *down, delivered, hung));
        }
    }
};

LatencyProxy::LatencyProxy(std::uint16_t upstream_port, std::chrono::milliseconds round_trip,
                           double bytes_per_second, std::uint8_t host)
    : impl_(std::make_unique<Impl>()) {
    impl_->host = host;
    impl_->upstream_port = upstream_port;
    impl_->round_trip = round_trip;
    impl_->up = std::make_unique<Link>(bytes_per_second);
    impl_->down = std::make_unique<Link>(bytes_per_second);
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listener < 0) {
        throw std::runtime_error("the latency proxy has no socket");
    }
    sockaddr_in address = loopback_address(0, host);
    socklen_t length = sizeof address;
    // A throwing constructor does not run the destructor, and so not stop(), which is why the
    // failure path closes the listener itself.
    if (::bind(impl_->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, SOMAXCONN) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(impl_->listener);
        throw std::runtime_error("the latency proxy cannot listen on 127.0.0." + std::to_string(host));
    }
    impl_->port = ntohs(address.sin_port);
    // Started last, since the loop reads the fields set above without a lock.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

LatencyProxy::~LatencyProxy() {
    stop();
}

void LatencyProxy::stop() {
    // The flag must be set before the wake-up, or the acceptor could find it unset and wait again.
    // A second call, such as the destructor's after an explicit stop(), returns here.
    if (impl_->stopping.exchange(true)) {
        return;
    }
    ::shutdown(impl_->listener, SHUT_RDWR);  // wakes accept()
    // Joined before the clearing below, so no connection can be added after it.
    impl_->acceptor.join();
    ::close(impl_->listener);
    const std::lock_guard lock(impl_->mutex);
    impl_->connections.clear();
    for (const int client : impl_->held_clients) {
        ::close(client);
    }
    impl_->held_clients.clear();
}

void LatencyProxy::hang() {
    // Takes effect at the next piece: one already being sent is completed, and readers go on
    // filling their queues up to the limit.
    impl_->hung = true;
}

std::string LatencyProxy::origin() const {
    return "http://127.0.0." + std::to_string(impl_->host) + ":" + std::to_string(impl_->port);
}

std::uint64_t LatencyProxy::delivered() const {
    return impl_->delivered;
}

std::uint16_t LatencyProxy::port() const {
    return impl_->port;
}

}  // namespace velmora::bench
