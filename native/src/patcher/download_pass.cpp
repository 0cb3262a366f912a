#include "download_pass.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "delta_rebuild.h"
#include "velmora/net/url_reader.h"
#include "velmora/patcher/local_path.h"
#include "velmora/patcher/patch_address.h"

namespace velmora::patcher {

namespace {

// Commits in flight at once, and transfers that may wait for one (each holds an open file).
constexpr std::size_t kCommitThreads = 16;
constexpr std::size_t kCommitBacklog = 64;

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

}  // namespace

TransferMeter::TransferMeter(std::uint64_t bytes_to_fetch, const TransferSink& sink)
    : to_fetch_(bytes_to_fetch), sink_(sink) {}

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
    try {
        sink_(TransferProgress{std::min(done_, to_fetch_), to_fetch_,
                               static_cast<std::uint64_t>(std::llround(rate_))});
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Progress is fire and forget: a listener's failure never changes the run.
    }
}

DownloadPass::DownloadPass(net::ConcurrentClient& client, std::string root, MirrorPool& hosts,
                           std::string game_dir, const std::vector<ServerFile>& update_list,
                           std::function<void(std::size_t)> download_event, const TransferSink& transfer_sink)
    : client_(client),
      root_(std::move(root)),
      hosts_(hosts),
      game_dir_(std::move(game_dir)),
      list_(update_list),
      download_event_(std::move(download_event)),
      meter_(
          [&update_list] {
              std::uint64_t total = 0;
              for (const auto& element : update_list) {
                  total += element.size;
              }
              return total;
          }(),
          transfer_sink),
      target_keys_(update_list.size()),
      failed_on_(update_list.size()),
      commits_(game_folder(game_dir_), kCommitThreads, kCommitBacklog, [&client] { client.wake(); }) {}

std::size_t DownloadPass::run() {
    meter_.start();
    client_.run(*this);
    commits_.wait();
    take_commits();
    return failed_;
}

bool DownloadPass::exhausted() const {
    return next_element_ == list_.size() && retries_.empty() && running_ == 0;
}

void DownloadPass::tick() {
    take_commits();
    meter_.report_if_due();
}

std::optional<net::Request> DownloadPass::next() {
    take_commits();
    if (!retries_.empty()) {
        Attempt attempt = std::move(retries_.front());
        retries_.pop_front();
        return request_for(attempt);
    }
    while (next_element_ < list_.size()) {
        const ServerFile& element = list_[next_element_];
        std::string key = target_key(element.path);
        if (busy_targets_.contains(key)) {
            return std::nullopt;  // an earlier element with this target is still on its way
        }
        if (may_rebuild_from_chunks(element)) {
            if (running_ > 0) {
                return std::nullopt;  // alone: its reads and requests hold this thread, which drives the
                                      // others
            }
            const std::size_t index = next_element_++;
            download_event_(index);
            if (auto request = rebuild(index, std::move(key))) {
                return request;
            }
            continue;
        }
        const std::size_t index = next_element_++;
        download_event_(index);
        auto attempt = attempt_at(index, true);
        if (!attempt) {
            ++failed_;
            continue;
        }
        busy_targets_.insert(key);
        target_keys_[index] = std::move(key);
        return request_for(*attempt);
    }
    return std::nullopt;
}

std::optional<DownloadPass::Attempt> DownloadPass::attempt_at(std::size_t index, bool may_resume) {
    const auto host = hosts_.choose(failed_on_[index]);
    if (!host) {
        return std::nullopt;
    }
    const ServerFile& element = list_[index];
    const auto url = net::read_http_url(hosts_.address(*host, file_address(root_, element.path)));
    auto transfer = std::make_shared<FileTransfer>(game_dir_, element, may_resume);
    if (!url || !transfer->begin()) {
        return std::nullopt;
    }
    return Attempt{index, *url, std::move(transfer), *host};
}

std::optional<net::Request> DownloadPass::rebuild(std::size_t index, std::string key) {
    const ServerFile& element = list_[index];
    busy_targets_.insert(key);
    target_keys_[index] = std::move(key);
    if (!delta_client_) {
        delta_client_.emplace(client_.settings());
    }
    const DeltaReport report =
        rebuild_from_chunks(*delta_client_, root_, hosts_, game_dir_, element, [this](std::uint64_t bytes) {
            meter_.arrived(bytes);
            meter_.report_if_due();
        });
    // The page's figures count the file's bytes: what came from local files counts as done, not as fetched.
    meter_.dropped(report.fetched);
    switch (report.result) {
        case DeltaResult::rebuilt: {
            meter_.continued(element.size);
            auto transfer = std::make_shared<FileTransfer>(game_dir_, element, false);
            if (transfer->begin() && transfer->adopt_rebuilt()) {
                commits_.push(index, std::move(transfer));
            } else {
                ++failed_;
                release(index);
            }
            return std::nullopt;
        }
        case DeltaResult::broken_off:
            ++failed_;  // what arrived stays in the partial for the next run
            release(index);
            return std::nullopt;
        case DeltaResult::no_index:
        case DeltaResult::fallback:
            break;
    }
    // Fetched whole, once; after a fault whatever the partial held is not trusted as a prefix.
    auto attempt = attempt_at(index, report.result == DeltaResult::no_index);
    if (!attempt) {
        ++failed_;
        release(index);
        return std::nullopt;
    }
    return request_for(*attempt);
}

net::Request DownloadPass::request_for(const Attempt& attempt) {
    ++running_;
    hosts_.started(attempt.host);
    const std::shared_ptr<FileTransfer>& transfer = attempt.transfer;
    net::Request request;
    request.url = attempt.url;
    request.headers = transfer->request_headers();
    request.on_head = [this, transfer](const net::ResponseHead& head) {
        const bool accepted = transfer->on_head(head);
        meter_.continued(transfer->continued_from());
        return accepted;
    };
    request.on_body = [this, transfer, host = attempt.host](std::span<const std::byte> piece) {
        hosts_.delivered(host, piece.size());
        if (!transfer->on_body(piece)) {
            return false;
        }
        meter_.arrived(piece.size());
        meter_.report_if_due();
        return true;
    };
    request.on_end = [this, attempt](const std::expected<net::ResponseHead, velmora::Error>& outcome) {
        --running_;
        ended(attempt, outcome.has_value());
    };
    return request;
}

void DownloadPass::ended(const Attempt& attempt, bool completed) {
    FileTransfer& transfer = *attempt.transfer;
    const FileTransfer::Ending ending = transfer.end(completed);
    const bool delivered = completed && ending == FileTransfer::Ending::commit;
    const bool host_failed = !delivered && !transfer.failed_locally();
    hosts_.ended(attempt.host, delivered     ? MirrorPool::Verdict::delivered
                               : host_failed ? MirrorPool::Verdict::failed
                                             : MirrorPool::Verdict::stopped);
    if (host_failed && moved_to_another_host(attempt, ending)) {
        return;
    }
    switch (ending) {
        case FileTransfer::Ending::commit:
            commits_.push(attempt.element, attempt.transfer);
            return;
        case FileTransfer::Ending::failed:
            ++failed_;
            release(attempt.element);
            return;
        case FileTransfer::Ending::start_over: {
            // A continued partial was no prefix of the file: once more, whole.
            meter_.dropped(transfer.written());
            auto again = std::make_shared<FileTransfer>(game_dir_, list_[attempt.element], false);
            if (!again->begin()) {
                ++failed_;
                release(attempt.element);
                return;
            }
            retries_.push_back(Attempt{attempt.element, attempt.url, std::move(again)});
            return;
        }
    }
}

bool DownloadPass::moved_to_another_host(const Attempt& attempt, FileTransfer::Ending ending) {
    failed_on_[attempt.element].set(attempt.host);
    if (!hosts_.has_mirrors() || !hosts_.choose(failed_on_[attempt.element])) {
        return false;  // no other host: the element ends as it would with one host
    }
    FileTransfer& transfer = *attempt.transfer;
    if (ending == FileTransfer::Ending::commit) {
        // Broken off: what arrived goes to the partial, which the next host continues.
        (void)transfer.finish_writing(false);
    }
    // The next attempt counts a continued part again as it starts.
    meter_.dropped(transfer.written());
    auto again = attempt_at(attempt.element, ending != FileTransfer::Ending::start_over);
    if (!again) {
        ++failed_;
        release(attempt.element);
        return true;
    }
    retries_.push_back(std::move(*again));
    return true;
}

void DownloadPass::release(std::size_t element) {
    busy_targets_.erase(target_keys_[element]);
    std::string().swap(target_keys_[element]);
}

void DownloadPass::take_commits() {
    for (const auto& ended : commits_.take_ended()) {
        if (!ended.replaced) {
            ++failed_;
        }
        release(ended.element);
    }
}

}  // namespace velmora::patcher
