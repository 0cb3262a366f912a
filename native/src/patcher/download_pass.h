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
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commit_queue.h"
#include "delta_rebuild.h"
#include "file_transfer.h"
#include "velmora/net/concurrent_client.h"
#include "velmora/net/throttle.h"
#include "velmora/patcher/manifest.h"
#include "velmora/patcher/mirror_pool.h"
#include "velmora/patcher/patch_run.h"

namespace velmora::patcher {

// Counts the bytes of the download pass and reports them as "patcher-transfer" figures, at most once per
// kReportInterval and once more as the pass ends, with a rate smoothed over the last seconds.
class TransferMeter {
  public:
    static constexpr std::chrono::milliseconds kReportInterval{250};

    // `bytes_to_receive`: what the pass expects to take from the network (fetch_plan()).
    TransferMeter(std::uint64_t bytes_to_fetch, std::uint64_t bytes_to_receive, const TransferSink& sink,
                  const net::Throttle* throttle);

    // Reports the first figures (nothing done yet).
    void start();
    // More (or, below zero, fewer) bytes to take from the network than expected so far: a part thrown
    // away, or a file rebuilt from fewer bytes than its whole.
    void expect_more(std::int64_t bytes) {
        to_receive_ = bytes < 0 ? to_receive_ - std::min(to_receive_, static_cast<std::uint64_t>(-bytes))
                                : to_receive_ + static_cast<std::uint64_t>(bytes);
    }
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
    // Reports the last figures, as the pass ends.
    void finish() { report(Clock::now()); }

  private:
    using Clock = std::chrono::steady_clock;
    void report(Clock::time_point now);

    std::uint64_t to_fetch_;
    std::uint64_t to_receive_;
    const TransferSink& sink_;
    const net::Throttle* throttle_;
    std::uint64_t done_ = 0;
    std::uint64_t arrived_ = 0;  // for the rate: what came over the network
    std::uint64_t arrived_at_report_ = 0;
    double rate_ = 0;  // bytes per second
    bool measured_ = false;
    Clock::time_point last_report_{};
};

// What fetching the update list will take, worked out before the first byte from the partials kept.
struct FetchPlan {
    std::uint64_t bytes_to_receive = 0;  // from the network: each listed size less the part kept
    // The most extra room the pass needs on the game folder's disk: every partial grown to its listed size
    // (in whole blocks), as if no old file were freed before the last is in place.
    std::uint64_t disk_space_needed = 0;
};
[[nodiscard]] FetchPlan fetch_plan(const std::string& game_dir, const std::vector<ServerFile>& update_list);

// How a transfer of the pass worked out, as the one place that hears of every attempt.
enum class AttemptResult {
    ok,
    failed,
    stalled,
    stopped,  // ended by this machine (its disk), not by the server
};
struct AttemptReport {
    std::size_t element;
    unsigned attempt;  // 0 for the first
    std::string url;
    AttemptResult result;
    std::uint64_t bytes;  // body bytes it received
    std::chrono::steady_clock::duration took;
    // The host that served it (mirror_pool.h); none for a rebuild from chunks, whose requests tell the
    // pool themselves.
    std::optional<std::size_t> host{};
};

// How often and how patiently a file is fetched again after a failure that may pass.
struct RetryPolicy {
    unsigned attempts = 5;                       // in all, the first included
    std::chrono::milliseconds first_wait{1000};  // before the second attempt; doubled before each next one
};

class DownloadPass final : public net::RequestSource {
  public:
    // `root`: the game's patch root on the main host; `hosts`: where file bodies and chunks come from;
    // `download_event(j)` sends the download event of element j.
    DownloadPass(net::ConcurrentClient& client, std::string root, MirrorPool& hosts, std::string game_dir,
                 const std::vector<ServerFile>& update_list, std::function<void(std::size_t)> download_event,
                 const TransferSink& transfer_sink, RetryPolicy retry = {});

    // Runs the whole pass; the number of elements whose target was not replaced.
    [[nodiscard]] std::size_t run();
    // Called on the pass's thread with an element's index once its target holds the listed file.
    void on_put_in_place(std::function<void(std::size_t)> hook) { put_in_place_ = std::move(hook); }
    // What the folder's check records say a local file holds (delta_rebuild.h), before run().
    void use_records(RecordedDigest recorded_digest) { recorded_digest_ = std::move(recorded_digest); }

    std::optional<net::Request> next() override;
    [[nodiscard]] bool exhausted() const override;
    void tick() override;

  private:
    using Clock = std::chrono::steady_clock;

    struct Attempt {
        std::size_t element;
        unsigned number = 0;                     // 0 for the first
        std::shared_ptr<FileTransfer> transfer;  // none: rebuild from chunks again
        Clock::time_point not_before{};
        std::string url{};
        Clock::time_point started{};
        std::uint64_t received = 0;
        std::size_t host = MirrorPool::kMainHost;
    };

    // The address of the attempt's file on the host it may expect most from (set in `attempt.host`); empty
    // when it cannot be made, or when every host has failed the element.
    [[nodiscard]] std::string attempt_url(Attempt& attempt);
    // Every attempt's outcome passes here.
    void report_attempt(const AttemptReport& report);

    [[nodiscard]] std::optional<net::Request> start(Attempt attempt);
    [[nodiscard]] net::Request request_for(const std::shared_ptr<Attempt>& attempt);
    // How an element is to be fetched, once its chunk index has been asked for.
    enum class Route : std::uint8_t { undecided, rebuild, whole_continued, whole_anew };
    struct Plan {
        Route route = Route::undecided;
        std::unique_ptr<ChunkRebuild> rebuild;  // prepared, for Route::rebuild while it is kept
        std::optional<std::uint64_t> expected;  // what the meter expects from the network for it
    };
    // Before the first chunk or file byte, so that the first figures say what will be fetched: each element
    // that may be rebuilt from chunks gets its index and its search for chunks at hand. Plans beyond
    // kPlansHeld files or kPlanMemory bytes are made again at their turn (their index fetched once more).
    void plan_rebuilds();
    // Prepares the element's rebuild from chunks and sets its route; the meter then expects what is left.
    DeltaResult plan_rebuild(std::size_t element, bool report);
    [[nodiscard]] bool may_rebuild(std::size_t element) const;
    // Rebuilds an element from chunks; the request that fetches it whole when that is still needed.
    [[nodiscard]] std::optional<net::Request> rebuild(const Attempt& attempt);
    // A transfer for the element's whole file (continuing a partial when `may_resume`), or the partial
    // already whole put in place; the request when one is needed.
    [[nodiscard]] std::optional<net::Request> fetch_whole(std::size_t element, unsigned number,
                                                          bool may_resume);
    void ended(Attempt& attempt, const std::expected<net::ResponseHead, velmora::Error>& outcome);
    // Another attempt after a failure that may pass, while attempts are left; false when none is.
    [[nodiscard]] bool retry_later(const Attempt& attempt);
    // Another attempt later, or the element counted as failed; whether it is tried again.
    bool retry_or_fail(const Attempt& attempt);
    // After an attempt its host is to blame for: the same element at once on a host it has not failed on,
    // continuing what arrived; false when there is none (the hosts it failed on are then forgotten, so that
    // a later retry may choose among them all again).
    [[nodiscard]] bool moved_to_another_host(const Attempt& attempt, FileTransfer::Ending ending);
    void counted(std::size_t element, std::uint64_t bytes);
    void release(std::size_t element);
    void take_commits();
    // Partials found whole whose check ended: put in place, or fetched again whole.
    void take_checks();

    net::ConcurrentClient& client_;
    std::string root_;
    MirrorPool& hosts_;
    std::string game_dir_;
    const std::vector<ServerFile>& list_;
    std::function<void(std::size_t)> download_event_;
    RetryPolicy retry_;
    const net::Throttle* throttle_;
    std::function<void(std::size_t)> put_in_place_;
    TransferMeter meter_;
    std::size_t next_element_ = 0;
    std::size_t running_ = 0;                     // transfers started and not yet ended
    std::deque<Attempt> retries_;                 // attempts to make again, before the next element, once due
    std::vector<std::string> target_keys_;        // per element while it is on its way
    std::vector<std::uint64_t> counted_;          // per element: its bytes counted as done
    std::vector<MirrorPool::HostSet> failed_on_;  // per element: the hosts it failed on
    std::set<std::string> busy_targets_;          // targets of elements on their way (transfer or commit)
    std::size_t failed_ = 0;
    struct WholeCheck {
        std::size_t element;
        unsigned number;
        std::shared_ptr<FileTransfer> transfer;
        std::future<bool> matches;
    };
    std::vector<WholeCheck> checks_;               // partials found whole, being checked
    std::vector<Plan> plans_;                      // per element
    std::set<std::string> listed_files_;           // every element's local target (file_key())
    std::optional<net::HttpClient> delta_client_;  // the chunk requests, made one after another
    RecordedDigest recorded_digest_;
    CommitQueue commits_;  // last: its threads end before the state above goes
};

}  // namespace velmora::patcher
