#pragma once

// The hosts a patch run takes file bodies and chunks from: the main host (which alone serves the manifest,
// its signature, the chunk indexes and the mirror list) and the mirrors its list names. A mirror holds the
// same patch tree under the same path as the main host, so a file's address on a mirror is its address on the
// main host with the mirror's origin in front. Every byte from any host is still judged by the manifest's
// digests, so a mirror can slow a run down, never change a file.
//
// The pool prefers the host that delivers fastest: each host's rate is measured over the time it has
// transfers running, and a new transfer goes where it can expect the most (the rate shared with the transfers
// already running there). A host not yet measured is tried first, so every mirror gets measured early. A
// host that fails kFailuresToDrop times is left for the rest of the run (the next run tries it again); a
// piece that failed on a host moves to another. One thread uses a pool; it holds no lock.

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::patcher {

// The mirror list, beside the manifest in the patch root. Optional: without it (any failure to fetch it
// included) the run takes everything from the main host.
inline constexpr std::string_view kMirrorListName = "mirrors.json";
inline constexpr std::size_t kMaxMirrorListBytes = std::size_t{16} * 1024;
inline constexpr std::size_t kMaxMirrors = 16;
inline constexpr std::int64_t kMirrorListVersion = 1;

// Reads a mirror list: {"version": 1, "mirrors": ["https://mirror.example.net", ...]}. Each address is an
// origin only (http or https, a host, an optional port; no credentials, path, query or fragment), https when
// the main host is; other members are passed over. Gives the origins in their serialised form
// ("https://mirror.example.net:8443"), without duplicates and without the main host's own, or why the list
// is refused (the whole list is, at the first fault).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_mirror_list(
    std::string_view body, std::string_view server_base);

// A transfer from a mirror is moved to another host once it moves less than kStallBytesPerSecond for a
// whole stall window (a run's setting; 5 s by default, so that a stall is noticed within 10 s).
inline constexpr std::uint64_t kStallBytesPerSecond = 1024;

class MirrorPool {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMainHost = 0;
    static constexpr std::size_t kMaxHosts = kMaxMirrors + 1;
    static constexpr unsigned kFailuresToDrop = 3;
    // A set of hosts, by index: those a piece has already failed on.
    using HostSet = std::bitset<kMaxHosts>;

    // How an attempt on a host ended.
    enum class Verdict {
        delivered,  // the piece arrived whole and matched
        failed,     // the host's fault: no answer, an error status, a stall, a break, bytes that do not match
        stopped,    // not the host's fault (the disk, the run): the host is not judged
    };

    // `server_base`: the main host's origin, as the run's settings give it; `mirrors`: origins from
    // read_mirror_list() (at most kMaxMirrors are taken).
    MirrorPool(std::string server_base, std::vector<std::string> mirrors);

    [[nodiscard]] std::size_t host_count() const { return hosts_.size(); }
    [[nodiscard]] bool has_mirrors() const { return hosts_.size() > 1; }
    [[nodiscard]] const std::string& origin(std::size_t host) const { return hosts_[host].origin; }

    // The address on `host` of `main_address`, an address on the main host (a text that starts with the
    // server base).
    [[nodiscard]] std::string address(std::size_t host, std::string_view main_address) const;

    // The host for a new attempt at a piece that already failed on the hosts in `tried`: the one it can
    // expect most from, among those not left. When every host is left, the main host still serves (as a
    // run without mirrors would). std::nullopt when every host that may serve is in `tried`.
    [[nodiscard]] std::optional<std::size_t> choose(const HostSet& tried,
                                                    Clock::time_point now = Clock::now());

    // An attempt on `host` starts, receives `bytes`, ends.
    void started(std::size_t host, Clock::time_point now = Clock::now());
    void delivered(std::size_t host, std::uint64_t bytes, Clock::time_point now = Clock::now());
    void ended(std::size_t host, Verdict verdict, Clock::time_point now = Clock::now());

    // Whether the run has left `host` (after kFailuresToDrop failures).
    [[nodiscard]] bool dropped(std::size_t host) const { return hosts_[host].failures >= kFailuresToDrop; }
    // The host's measured rate in bytes per second while it had transfers running; std::nullopt before it
    // was measured.
    [[nodiscard]] std::optional<double> rate(std::size_t host) const;

  private:
    struct Host {
        std::string origin;
        unsigned failures = 0;
        std::size_t running = 0;
        // Bytes and running time since the last measurement, and the smoothed rate.
        std::uint64_t bytes = 0;
        Clock::duration busy{};
        Clock::time_point since{};
        double rate = 0;
        bool measured = false;
    };

    // Counts the time `host` had transfers running up to `now`, and measures it when enough has passed.
    void account(Host& host, Clock::time_point now);

    std::vector<Host> hosts_;
};

}  // namespace velmora::patcher
