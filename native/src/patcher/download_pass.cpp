#include "download_pass.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <system_error>
#include <utility>

#include "delta_rebuild.h"
#include "velmora/net/url_reader.h"
#include "velmora/patcher/local_path.h"
#include "velmora/patcher/partial_file.h"
#include "velmora/patcher/patch_address.h"
#include "velmora/platform/utf8_path.h"

namespace velmora::patcher {

namespace {

// Commits in flight at once, and transfers that may wait for one (each holds an open file).
constexpr std::size_t kCommitThreads = 16;
constexpr std::size_t kCommitBacklog = 64;

// Prepared rebuilds kept from before the first byte to their turn: each holds open files and memory for its
// chunks (little once most are found at hand).
constexpr std::size_t kPlansHeld = 16;
constexpr std::size_t kPlanMemory = std::size_t{4} << 20;

// A partial already whole from this size on is hashed beside the transfers rather than on their thread.
constexpr std::uint64_t kCheckBesideFrom = std::uint64_t{8} << 20;

// How quickly the reported rate follows a change: the weight of a measurement fades by e in this long.
constexpr double kRateSmoothingSeconds = 2.0;

// The form under which two entry paths name the same target: parts between separators, without empty and
// "." parts, joined by "/", in lower case (some file systems ignore the case of names). Two paths that
// differ only in case are then taken for one target, which only makes them wait for each other.
std::string target_key(std::string_view entry_path) {
    std::string key;
    std::size_t start = 0;
    for (;;) {
        const auto end = entry_path.find_first_of("/\\", start);
        const auto part = entry_path.substr(start, end == std::string_view::npos ? end : end - start);
        if (!part.empty() && part != ".") {
            if (!key.empty()) {
                key += '/';
            }
            for (const char c : part) {
                key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            }
        }
        if (end == std::string_view::npos) {
            return key;
        }
        start = end + 1;
    }
}

// A local file's path in the form under which two names of the same file compare equal.
std::string file_key(const std::filesystem::path& file) {
    return target_key(platform::utf8_from_path(file.lexically_normal()));
}

}  // namespace

FetchPlan fetch_plan(const std::string& game_dir, const std::vector<ServerFile>& update_list) {
    constexpr std::uint64_t kBlock = 4096;
    FetchPlan plan;
    for (const ServerFile& element : update_list) {
        const std::uint64_t kept = FileTransfer::kept_length(game_dir, element);
        const std::uint64_t missing = element.size - kept;
        plan.bytes_to_receive += missing;
        plan.disk_space_needed += (missing + kBlock - 1) / kBlock * kBlock;
    }
    return plan;
}

TransferMeter::TransferMeter(std::uint64_t bytes_to_fetch, std::uint64_t bytes_to_receive,
                             const TransferSink& sink, const net::Throttle* throttle)
    : to_fetch_(bytes_to_fetch), to_receive_(bytes_to_receive), sink_(sink), throttle_(throttle) {}

void TransferMeter::start() {
    report(Clock::now());
}

void TransferMeter::report_if_due() {
    const auto now = Clock::now();
    if (now - last_report_ >= kReportInterval) {
        report(now);
    }
}

void TransferMeter::report(Clock::time_point now) {
    if (last_report_ != Clock::time_point{}) {
        const double seconds = std::chrono::duration<double>(now - last_report_).count();
        const double measured = static_cast<double>(arrived_ - arrived_at_report_) / seconds;
        rate_ = measured_ ? rate_ + (1.0 - std::exp(-seconds / kRateSmoothingSeconds)) * (measured - rate_)
                          : measured;
        measured_ = true;
    }
    last_report_ = now;
    arrived_at_report_ = arrived_;
    if (!sink_) {
        return;
    }
    const bool paused = throttle_ != nullptr && throttle_->paused();
    const auto rate = static_cast<std::uint64_t>(std::llround(rate_));
    std::optional<std::uint64_t> seconds_left;
    if (!paused && rate > 0) {
        const std::uint64_t left = to_receive_ - std::min(to_receive_, arrived_);
        seconds_left = (left + rate - 1) / rate;
    }
    try {
        sink_(TransferProgress{std::min(done_, to_fetch_), to_fetch_, rate, std::max(to_receive_, arrived_),
                               arrived_, seconds_left, paused,
                               throttle_ != nullptr ? throttle_->limit() : 0});
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Progress is fire and forget: a listener's failure never changes the run.
    }
}

DownloadPass::DownloadPass(net::ConcurrentClient& client, std::string root, MirrorPool& hosts,
                           std::string game_dir, const std::vector<ServerFile>& update_list,
                           std::function<void(std::size_t)> download_event, const TransferSink& transfer_sink,
                           RetryPolicy retry)
    : client_(client),
      root_(std::move(root)),
      hosts_(hosts),
      game_dir_(std::move(game_dir)),
      list_(update_list),
      download_event_(std::move(download_event)),
      retry_(retry),
      throttle_(client.settings().throttle.get()),
      meter_(
          [&update_list] {
              std::uint64_t total = 0;
              for (const auto& element : update_list) {
                  total += element.size;
              }
              return total;
          }(),
          fetch_plan(game_dir_, update_list).bytes_to_receive, transfer_sink, throttle_),
      target_keys_(update_list.size()),
      counted_(update_list.size()),
      failed_on_(update_list.size()),
      plans_(update_list.size()),
      commits_(game_folder(game_dir_), kCommitThreads, kCommitBacklog, [&client] { client.wake(); }) {}

std::size_t DownloadPass::run() {
    plan_rebuilds();
    meter_.start();
    client_.run(*this);
    commits_.wait();
    take_commits();
    meter_.finish();
    return failed_;
}

bool DownloadPass::exhausted() const {
    return next_element_ == list_.size() && retries_.empty() && running_ == 0 && checks_.empty();
}

void DownloadPass::tick() {
    take_checks();
    take_commits();
    meter_.report_if_due();
}

std::string DownloadPass::attempt_url(Attempt& attempt) {
    const auto host = hosts_.choose(failed_on_[attempt.element]);
    if (!host) {
        return {};
    }
    attempt.host = *host;
    const auto url =
        net::read_http_url(hosts_.address(*host, file_address(root_, list_[attempt.element].path)));
    return url ? *url : std::string();
}

void DownloadPass::report_attempt(const AttemptReport& report) {
    if (!report.host) {
        return;
    }
    hosts_.ended(*report.host, report.result == AttemptResult::ok        ? MirrorPool::Verdict::delivered
                               : report.result == AttemptResult::stopped ? MirrorPool::Verdict::stopped
                                                                         : MirrorPool::Verdict::failed);
}

std::optional<net::Request> DownloadPass::next() {
    take_checks();
    take_commits();
    if (throttle_ != nullptr && throttle_->paused()) {
        return std::nullopt;  // paused: nothing new starts until the player resumes
    }
    for (;;) {
        const auto now = Clock::now();
        const auto due = std::ranges::find_if(retries_, [this, now](const Attempt& attempt) {
            // A rebuild runs alone, as below.
            return attempt.not_before <= now && (attempt.transfer || running_ == 0);
        });
        if (due == retries_.end()) {
            break;
        }
        Attempt attempt = std::move(*due);
        retries_.erase(due);
        if (auto request = start(std::move(attempt))) {
            return request;
        }
    }
    while (next_element_ < list_.size()) {
        const ServerFile& element = list_[next_element_];
        std::string key = target_key(element.path);
        if (busy_targets_.contains(key)) {
            return std::nullopt;  // an earlier element with this target is still on its way
        }
        const Route route = plans_[next_element_].route;
        const bool rebuilds =
            route == Route::rebuild || (route == Route::undecided && may_rebuild(next_element_));
        if (rebuilds && running_ > 0) {
            return std::nullopt;  // alone: its reads and requests hold this thread, which drives the others
        }
        const std::size_t index = next_element_++;
        download_event_(index);
        busy_targets_.insert(key);
        target_keys_[index] = std::move(key);
        Attempt attempt{index, 0, nullptr};
        if (!rebuilds) {
            attempt.transfer = std::make_shared<FileTransfer>(game_dir_, element, route != Route::whole_anew);
        }
        if (auto request = start(std::move(attempt))) {
            return request;
        }
    }
    return std::nullopt;
}

std::optional<net::Request> DownloadPass::start(Attempt attempt) {
    if (!attempt.transfer) {
        return rebuild(attempt);
    }
    if (!attempt.transfer->begin()) {
        ++failed_;
        release(attempt.element);
        return std::nullopt;
    }
    if (attempt.transfer->has_whole_partial()) {
        // An earlier run fetched it all but did not put it in place: checked, it needs no byte more. A large
        // one is hashed on a thread of its own, so that the other transfers go on meanwhile.
        const auto transfer = attempt.transfer;
        std::future<bool> matches;
        if (list_[attempt.element].size >= kCheckBesideFrom) {
            try {
                matches = std::async(std::launch::async, [this, transfer] {
                    const bool result = transfer->whole_partial_matches();
                    client_.wake();
                    return result;
                });
            } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch)
                // No thread: checked here.
            }
        }
        if (!matches.valid()) {
            std::promise<bool> checked;
            checked.set_value(transfer->whole_partial_matches());
            matches = checked.get_future();
        }
        checks_.push_back(WholeCheck{attempt.element, attempt.number, transfer, std::move(matches)});
        take_checks();
        return std::nullopt;
    }
    attempt.url = attempt_url(attempt);
    if (attempt.url.empty()) {
        ++failed_;
        release(attempt.element);
        return std::nullopt;
    }
    return request_for(std::make_shared<Attempt>(std::move(attempt)));
}

std::optional<net::Request> DownloadPass::fetch_whole(std::size_t element, unsigned number, bool may_resume) {
    if (!may_resume) {
        // Whatever the partial held is not trusted as a prefix.
        remove_partial(local_target(game_dir_, list_[element].path).parent_path() /
                       partial_name(list_[element]));
    }
    Attempt attempt{element, number, std::make_shared<FileTransfer>(game_dir_, list_[element], may_resume)};
    return start(std::move(attempt));
}

bool DownloadPass::may_rebuild(std::size_t element) const {
    return may_rebuild_from_chunks(list_[element]) &&
           FileTransfer::kept_length(game_dir_, list_[element]) < list_[element].size;
}

void DownloadPass::plan_rebuilds() {
    for (const ServerFile& listed : list_) {
        listed_files_.insert(file_key(local_target(game_dir_, listed.path)));
    }
    std::set<std::string> targets;
    std::size_t held = 0;
    std::size_t files = 0;
    for (std::size_t index = 0; index < list_.size(); ++index) {
        // A later element of the same target finds its chunks at its turn, once the earlier one is in place.
        if (!targets.insert(target_key(list_[index].path)).second || !may_rebuild(index) ||
            plan_rebuild(index, false) != DeltaResult::rebuilt) {
            continue;
        }
        Plan& plan = plans_[index];
        held += plan.rebuild->held_bytes();
        if (++files > kPlansHeld || held > kPlanMemory) {
            held -= plan.rebuild->held_bytes();
            plan.rebuild.reset();  // made again at its turn; its figures stand meanwhile
        }
    }
}

DeltaResult DownloadPass::plan_rebuild(std::size_t index, bool report) {
    const ServerFile& element = list_[index];
    Plan& plan = plans_[index];
    if (!delta_client_) {
        delta_client_.emplace(client_.settings());
    }
    if (!plan.expected) {
        plan.expected = element.size - FileTransfer::kept_length(game_dir_, element);
    }
    auto rebuild = std::make_unique<ChunkRebuild>(
        *delta_client_, root_, hosts_, game_dir_, element,
        [this](const std::filesystem::path& file) { return listed_files_.contains(file_key(file)); },
        recorded_digest_);
    const DeltaReport prepared = rebuild->prepare([this, report](std::uint64_t bytes) {
        meter_.arrived(bytes);
        if (report) {
            meter_.report_if_due();
        }
    });
    // The index's bytes are no bytes of the file: what the element takes from the network is counted anew.
    meter_.dropped(prepared.fetched);
    meter_.expect_more(static_cast<std::int64_t>(prepared.fetched) -
                       static_cast<std::int64_t>(*plan.expected));
    std::uint64_t rest = 0;
    switch (prepared.result) {
        case DeltaResult::rebuilt:
            rest = rebuild->missing_bytes();
            plan.route = Route::rebuild;
            plan.rebuild = std::move(rebuild);
            break;
        case DeltaResult::broken_off:
            // Tried again at its turn, or later: what arrived stays in the partial.
            rest = element.size - FileTransfer::kept_length(game_dir_, element);
            plan.route = Route::undecided;
            break;
        case DeltaResult::no_index:
        case DeltaResult::fallback:
        case DeltaResult::stale:
            // Fetched whole, once; after a fault whatever the partial held is not trusted as a prefix.
            plan.route =
                prepared.result == DeltaResult::no_index ? Route::whole_continued : Route::whole_anew;
            rest = element.size -
                   (plan.route == Route::whole_continued ? FileTransfer::kept_length(game_dir_, element) : 0);
            break;
    }
    meter_.expect_more(static_cast<std::int64_t>(rest));
    plan.expected = rest;
    return prepared.result;
}

std::optional<net::Request> DownloadPass::rebuild(const Attempt& attempt) {
    const std::size_t index = attempt.element;
    const ServerFile& element = list_[index];
    Plan& plan = plans_[index];
    DeltaReport report;
    // A plan made before the pass may find its local files changed since (an earlier element replaced one):
    // it is made again, once.
    for (bool fresh = false;;) {
        if (!plan.rebuild) {
            fresh = true;
            switch (plan_rebuild(index, true)) {
                case DeltaResult::rebuilt:
                    break;
                case DeltaResult::broken_off:
                    (void)retry_or_fail(attempt);
                    return std::nullopt;
                case DeltaResult::no_index:
                case DeltaResult::fallback:
                case DeltaResult::stale:
                    return fetch_whole(index, attempt.number, plan.route == Route::whole_continued);
            }
        }
        report = plan.rebuild->finish([this](std::uint64_t bytes) {
            meter_.arrived(bytes);
            meter_.report_if_due();
        });
        if (report.result != DeltaResult::stale || fresh) {
            break;
        }
        plan.rebuild.reset();
    }
    // The page's figures count the file's bytes: what came from local files counts as done, not as fetched.
    meter_.dropped(report.fetched);
    meter_.expect_more(static_cast<std::int64_t>(report.fetched) -
                       static_cast<std::int64_t>(plan.expected.value_or(0)));
    plan.expected = 0;
    switch (report.result) {
        case DeltaResult::rebuilt: {
            plan.rebuild.reset();  // the partial closed before it is put in place
            auto transfer = std::make_shared<FileTransfer>(game_dir_, element, false);
            // The rebuild flushed it to the disk before it said so.
            if (transfer->begin() && transfer->adopt_whole_partial(true)) {
                counted(index, element.size);
                commits_.push(index, std::move(transfer));
            } else {
                ++failed_;
                release(index);
            }
            return std::nullopt;
        }
        case DeltaResult::broken_off:
            // What arrived stays in the partial and in the plan, for the next attempt; the next run starts
            // over from the partial.
            plan.expected = plan.rebuild->missing_bytes();
            meter_.expect_more(static_cast<std::int64_t>(*plan.expected));
            if (!retry_or_fail(attempt)) {
                plan.rebuild.reset();
            }
            return std::nullopt;
        case DeltaResult::no_index:
        case DeltaResult::fallback:
        case DeltaResult::stale:
            // Fetched whole, once: the partial is gone.
            plan.rebuild.reset();
            plan.route = Route::whole_anew;
            plan.expected = element.size;
            meter_.expect_more(static_cast<std::int64_t>(element.size));
            return fetch_whole(index, attempt.number, false);
    }
    return std::nullopt;
}

net::Request DownloadPass::request_for(const std::shared_ptr<Attempt>& attempt) {
    ++running_;
    attempt->started = Clock::now();
    hosts_.started(attempt->host);
    const std::shared_ptr<FileTransfer>& transfer = attempt->transfer;
    net::Request request;
    request.url = attempt->url;
    request.headers = transfer->request_headers();
    request.on_head = [this, attempt](const net::ResponseHead& head) {
        const bool accepted = attempt->transfer->on_head(head);
        counted(attempt->element, attempt->transfer->continued_from());
        return accepted;
    };
    request.on_body = [this, attempt](std::span<const std::byte> piece) {
        hosts_.delivered(attempt->host, piece.size());
        if (!attempt->transfer->on_body(piece)) {
            return false;
        }
        attempt->received += piece.size();
        meter_.arrived(piece.size());
        counted_[attempt->element] += piece.size();
        meter_.report_if_due();
        return true;
    };
    request.on_end = [this, attempt](const std::expected<net::ResponseHead, velmora::Error>& outcome) {
        --running_;
        ended(*attempt, outcome);
    };
    return request;
}

void DownloadPass::counted(std::size_t element, std::uint64_t bytes) {
    meter_.dropped(counted_[element]);
    counted_[element] = bytes;
    meter_.continued(bytes);
}

void DownloadPass::ended(Attempt& attempt, const std::expected<net::ResponseHead, velmora::Error>& outcome) {
    FileTransfer& transfer = *attempt.transfer;
    const FileTransfer::Ending ending = transfer.end(outcome.has_value());
    const bool stalled = !outcome && net::is_stall(outcome.error());
    const bool delivered = ending == FileTransfer::Ending::commit && !transfer.may_retry();
    const AttemptResult result = delivered                   ? AttemptResult::ok
                                 : transfer.failed_locally() ? AttemptResult::stopped
                                 : stalled                   ? AttemptResult::stalled
                                                             : AttemptResult::failed;
    report_attempt({attempt.element, attempt.number, attempt.url, result, attempt.received,
                    Clock::now() - attempt.started, attempt.host});
    if ((result == AttemptResult::failed || result == AttemptResult::stalled) &&
        moved_to_another_host(attempt, ending)) {
        return;
    }
    switch (ending) {
        case FileTransfer::Ending::commit:
            if (transfer.may_retry() && attempt.number + 1 < retry_.attempts) {
                transfer.keep_broken_off();
                if (retry_later(attempt)) {
                    return;
                }
            }
            commits_.push(attempt.element, attempt.transfer);
            return;
        case FileTransfer::Ending::failed:
            if (transfer.may_retry() && retry_later(attempt)) {
                return;
            }
            ++failed_;
            release(attempt.element);
            return;
        case FileTransfer::Ending::start_over: {
            // A continued partial was no prefix of the file: once more, whole.
            meter_.expect_more(static_cast<std::int64_t>(transfer.continued_from()));
            counted(attempt.element, 0);
            retries_.push_back(
                Attempt{attempt.element, attempt.number,
                        std::make_shared<FileTransfer>(game_dir_, list_[attempt.element], false)});
            return;
        }
    }
}

bool DownloadPass::retry_later(const Attempt& attempt) {
    const unsigned number = attempt.number + 1;
    if (number >= retry_.attempts) {
        return false;
    }
    // 1 s, 2 s, 4 s, 8 s: long enough for a server, or a computer's network, to come back.
    const auto wait = retry_.first_wait * (1U << std::min(number - 1, 16U));
    Attempt again{
        attempt.element, number,
        attempt.transfer ? std::make_shared<FileTransfer>(game_dir_, list_[attempt.element], true) : nullptr,
        Clock::now() + wait};
    retries_.push_back(std::move(again));
    return true;
}

bool DownloadPass::retry_or_fail(const Attempt& attempt) {
    if (retry_later(attempt)) {
        return true;
    }
    ++failed_;
    release(attempt.element);
    return false;
}

bool DownloadPass::moved_to_another_host(const Attempt& attempt, FileTransfer::Ending ending) {
    MirrorPool::HostSet& failed_on = failed_on_[attempt.element];
    failed_on.set(attempt.host);
    if (!hosts_.has_mirrors() || !hosts_.choose(failed_on)) {
        failed_on.reset();
        return false;
    }
    FileTransfer& transfer = *attempt.transfer;
    switch (ending) {
        case FileTransfer::Ending::commit:
            transfer.keep_broken_off();  // the next host continues it
            break;
        case FileTransfer::Ending::failed:
            meter_.expect_more(static_cast<std::int64_t>(attempt.received));  // thrown away: to come again
            break;
        case FileTransfer::Ending::start_over:
            meter_.expect_more(static_cast<std::int64_t>(transfer.continued_from()));
            counted(attempt.element, 0);
            break;
    }
    // At once, and without using up one of the element's attempts: a move is no retry of the same host.
    retries_.push_back(Attempt{attempt.element, attempt.number,
                               std::make_shared<FileTransfer>(game_dir_, list_[attempt.element],
                                                              ending != FileTransfer::Ending::start_over)});
    return true;
}

void DownloadPass::take_checks() {
    for (auto check = checks_.begin(); check != checks_.end();) {
        if (check->matches.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ++check;
            continue;
        }
        const std::size_t element = check->element;
        if (check->matches.get() && check->transfer->adopt_whole_partial()) {
            counted(element, list_[element].size);
            commits_.push(element, std::move(check->transfer));
        } else {
            // Fetched again whole, at once.
            meter_.expect_more(static_cast<std::int64_t>(list_[element].size));
            retries_.push_back(Attempt{element, check->number,
                                       std::make_shared<FileTransfer>(game_dir_, list_[element], false)});
        }
        check = checks_.erase(check);
    }
}

void DownloadPass::release(std::size_t element) {
    busy_targets_.erase(target_keys_[element]);
    std::string().swap(target_keys_[element]);
}

void DownloadPass::take_commits() {
    for (const auto& ended : commits_.take_ended()) {
        if (!ended.replaced) {
            ++failed_;
        } else if (put_in_place_) {
            put_in_place_(ended.element);
        }
        release(ended.element);
    }
}

}  // namespace velmora::patcher
