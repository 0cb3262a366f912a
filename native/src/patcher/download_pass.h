#pragma once

// The download pass: every element of the update list fetched, checked and put in place, up to the
// client's limit of transfers at once. Transfers start in list order, and the download event of an element
// is sent as its transfer starts; the pass ends once every transfer has ended and every file is in place.
// Two elements that name the same target never run at once: the later waits for the earlier to end, so the
// target ends up as the list's later element leaves it, as when they ran one after another. Private to the
// patcher.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commit_queue.h"
#include "file_transfer.h"
#include "velmora/net/concurrent_client.h"
#include "velmora/patcher/manifest.h"
#include "velmora/patcher/mirror_pool.h"
#include "velmora/patcher/patch_run.h"

namespace velmora::patcher {

// Counts the bytes of the download pass and reports them as "patcher-transfer" figures, at most once per
// kReportInterval, with a rate smoothed over the last seconds.
class TransferMeter {
  public:
    static constexpr std::chrono::milliseconds kReportInterval{250};

    TransferMeter(std::uint64_t bytes_to_fetch, const TransferSink& sink);

    // Reports the first figures (nothing done yet).
    void start();
    // Bytes that arrived, on their way to disk.
    void arrived(std::uint64_t bytes) {
        done_ += bytes;
        arrived_ += bytes;
    }
    // Bytes an earlier run left, that a transfer continues.
    void continued(std::uint64_t bytes) { done_ += bytes; }
    // Bytes counted before that a transfer which starts over threw away.
    void dropped(std::uint64_t bytes) { done_ -= std::min(done_, bytes); }
    // Reports the figures when the last report is kReportInterval old.
    void report_if_due();

  private:
    using Clock = std::chrono::steady_clock;
    void report(Clock::time_point now);

    std::uint64_t to_fetch_;
    const TransferSink& sink_;
    std::uint64_t done_ = 0;
    std::uint64_t arrived_ = 0;  // for the rate: what came over the network
    std::uint64_t arrived_at_report_ = 0;
    double rate_ = 0;  // bytes per second
    bool measured_ = false;
    Clock::time_point last_report_{};
};

class DownloadPass final : public net::RequestSource {
  public:
    // `root`: the game's patch root on the main host; `hosts`: where file bodies and chunks come from;
    // `download_event(j)` sends the download event of element j.
    DownloadPass(net::ConcurrentClient& client, std::string root, MirrorPool& hosts, std::string game_dir,
                 const std::vector<ServerFile>& update_list, std::function<void(std::size_t)> download_event,
                 const TransferSink& transfer_sink);

    // Runs the whole pass; the number of elements whose target was not replaced.
    [[nodiscard]] std::size_t run();

    std::optional<net::Request> next() override;
    [[nodiscard]] bool exhausted() const override;
    void tick() override;

  private:
    struct Attempt {
        std::size_t element;
        std::string url;
        std::shared_ptr<FileTransfer> transfer;
        std::size_t host = MirrorPool::kMainHost;
    };

    // The attempt at element `index` on the host it may expect most from; std::nullopt when every host
    // has failed it (or none is left) or its transfer cannot begin.
    [[nodiscard]] std::optional<Attempt> attempt_at(std::size_t index, bool may_resume);
    [[nodiscard]] net::Request request_for(const Attempt& attempt);
    // After an attempt the host is to blame for: the same element on another host, continuing what arrived.
    [[nodiscard]] bool moved_to_another_host(const Attempt& attempt, FileTransfer::Ending ending);
    // Rebuilds element `index` from chunks; the request that fetches it whole when that is still needed.
    [[nodiscard]] std::optional<net::Request> rebuild(std::size_t index, std::string key);
    void ended(const Attempt& attempt, bool completed);
    void release(std::size_t element);
    void take_commits();

    net::ConcurrentClient& client_;
    std::string root_;
    MirrorPool& hosts_;
    std::string game_dir_;
    const std::vector<ServerFile>& list_;
    std::function<void(std::size_t)> download_event_;
    TransferMeter meter_;
    std::size_t next_element_ = 0;
    std::size_t running_ = 0;                     // transfers started and not yet ended
    std::deque<Attempt> retries_;                 // elements to fetch again whole, before the next element
    std::vector<std::string> target_keys_;        // per element while it is on its way
    std::vector<MirrorPool::HostSet> failed_on_;  // per element: the hosts it failed on
    std::set<std::string> busy_targets_;          // targets of elements on their way (transfer or commit)
    std::size_t failed_ = 0;
    std::optional<net::HttpClient> delta_client_;  // the chunk requests, made one after another
    CommitQueue commits_;                          // last: its threads end before the state above goes
};

}  // namespace velmora::patcher
