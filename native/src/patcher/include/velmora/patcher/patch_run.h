#pragma once

// The patch run behind `verificar_e_atualizar_jogo`: bring a game folder in line with the manifest the
// patch server publishes for the game, reporting progress all along.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "velmora/outcome.h"

namespace velmora::net {
class Throttle;
}

namespace velmora::patcher {

// What a line of the progress display says, for a page that shows it in another language than the
// Portuguese text: the name of the line's text and the values put into it, in order.
struct ProgressMessage {
    std::string key;
    std::vector<std::string> args;

    friend bool operator==(const ProgressMessage&, const ProgressMessage&) = default;
};

// The payload of the "patcher-progress" event.
struct PatchProgress {
    std::uint32_t percentage;
    std::string status_text;
    std::string file_text;
    ProgressMessage status_message{};
    ProgressMessage file_message{};
};

enum class ProgressJson {
    texts,           // the three members only: what the velmora-patch tool prints
    texts_and_keys,  // plus "status_key", "status_args", "file_key", "file_args": what the page receives
};

// {"percentage":5,"status_text":"...","file_text":"..."}, members in that order; with keys, the
// messages' keys and arguments follow them.
[[nodiscard]] std::string to_json(const PatchProgress&, ProgressJson form = ProgressJson::texts);
// The same as a value, for a sender that writes it out in its own way.
[[nodiscard]] nlohmann::ordered_json to_json_value(const PatchProgress&,
                                                   ProgressJson form = ProgressJson::texts);

// The payload of the "patcher-transfer" event: how far the download pass has got, in bytes. Sent while
// files are fetched, at most once per 250 ms, the first as the pass begins and the last as it ends.
struct TransferProgress {
    std::uint64_t bytes_done;        // of the update list's files, on disk so far (continued parts included)
    std::uint64_t bytes_to_fetch;    // the listed sizes of the update list's files, together
    std::uint64_t bytes_per_second;  // the rate of arrival, smoothed over the last seconds
    // What the pass takes from the network: worked out before the first byte from the parts earlier runs
    // kept (a file rebuilt from chunks counts whole until its rebuild shows how little it needed), and
    // raised when a part has to be fetched again.
    std::uint64_t bytes_to_receive = 0;
    std::uint64_t bytes_received = 0;  // bodies that arrived so far
    // The time left at the smoothed rate; none while paused or before the rate is known.
    std::optional<std::uint64_t> seconds_left{};
    bool paused = false;
    std::uint64_t speed_limit = 0;  // bytes per second for all transfers together; 0: none
};

// {"bytes_done":0,"bytes_to_fetch":1200000000,"bytes_per_second":0,"bytes_to_receive":1200000000,
// "bytes_received":0,"seconds_left":null,"paused":false,"speed_limit":0}, members in that order.
[[nodiscard]] std::string to_json(const TransferProgress&);
[[nodiscard]] nlohmann::ordered_json to_json_value(const TransferProgress&);

// The player's hold on the downloads: one speed limit for every transfer of a run together, and a pause
// that holds them (connections idle, nothing fetched lost) until resumed. Shared between the page's calls,
// on any thread, and the patch runs, which take it up within a second even mid-download.
class DownloadControl {
  public:
    DownloadControl();

    // Bytes per second; 0 takes the limit away.
    void set_speed_limit(std::uint64_t bytes_per_second);
    [[nodiscard]] std::uint64_t speed_limit() const;
    void set_paused(bool paused);
    [[nodiscard]] bool paused() const;

    // What the run's HTTP clients share.
    [[nodiscard]] const std::shared_ptr<net::Throttle>& throttle() const { return throttle_; }

  private:
    std::shared_ptr<net::Throttle> throttle_;
};

// Fire and forget: called on the run's own thread; an exception thrown by it is swallowed and never
// changes the run.
using ProgressSink = std::function<void(const PatchProgress&)>;
using TransferSink = std::function<void(const TransferProgress&)>;

struct RunSettings {
    std::string server_base;  // "http://host:8080"; the patch root is server_base + "/patches/" + gameId
    std::chrono::milliseconds wait_limit{30000};  // every wait for the server
    // A transfer (the manifest's or a file's) that moves less than 1 KiB in this long fails.
    std::chrono::milliseconds min_rate_window{30000};
    // With mirrors (mirror_pool.h), a file or chunk transfer that moves less than 1 KiB per second over
    // this long is moved to another host.
    std::chrono::milliseconds stall_window{5000};
    long max_redirects = 10;
    // Files fetched at once during the download pass (over reused connections, or HTTP/2 streams of one);
    // 1 fetches them one after another. The launcher and the tool take config::kMaxTransfers.
    std::size_t max_transfers = 6;
    // The start-up check after a game's selection: a file whose stamp the game folder's records still hold,
    // with the same digest, is taken as current without being read. The player's own verify reads every file
    // but those whose records show them changed (still the recorded stamp, another digest than listed).
    bool trust_check_records = false;
    // The publisher's minisign public keys (base64 of the .pub file; several separated by blanks while the
    // publisher moves to a new key) one of which must have signed the manifest; empty takes manifests
    // unsigned. The launcher and the tool take config::kPatchPublicKey.
    std::string manifest_public_key;
    // The speed limit and pause the player sets; none: the run goes at full speed, unpaused.
    std::shared_ptr<DownloadControl> control;
    // A file whose transfer breaks off, stalls or meets a server error is fetched again (continuing what
    // arrived) this many times in all, after a wait that starts at retry_wait and doubles each time.
    unsigned attempts = 5;
    std::chrono::milliseconds retry_wait{1000};
    // A PEM file of certificate authorities trusted besides the system's (config::kExtraCaFile); empty: none.
    std::string extra_certificate_authorities;
};

// One whole patch run, blocking the calling thread until it ends; it keeps a thread per processor core
// for the digests of the verification pass and a few for flushing finished files to disk. The result is
// the summary ("Verificação concluída. N arquivo(s) atualizado(s).") or an error text.
[[nodiscard]] velmora::Outcome run_patch(const RunSettings&, const std::string& game_dir,
                                         const std::string& game_id, const ProgressSink& progress,
                                         const TransferSink& transfer_progress = {});

}  // namespace velmora::patcher
