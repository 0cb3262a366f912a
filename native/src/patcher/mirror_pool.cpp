/*
 * Reads a list of mirror hosts and spreads transfers over the hosts by measured speed.
 * read_mirror_list reduces each entry to a bare origin and refuses the whole list at the first bad
 * one. MirrorPool keeps the main host and the mirrors in hosts_: a caller picks an index with
 * choose(), gets the address from address(), and reports the transfer through started(),
 * delivered() and ended(). Those reports go through account(), whose rates, together with the
 * running counts, steer the next choose().
 */
#include "velmora/patcher/mirror_pool.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "velmora/json_depth.h"
#include "velmora/net/url_reader.h"

namespace velmora::patcher {

namespace {

// A host is measured once it has had transfers running this long since its last measurement; a new
// measurement counts for half of the rate.
constexpr std::chrono::seconds kMeasureAfter{1};
// With a rate of 4 and a new measurement of 8, the rate becomes 4 + 0.5 * (8 - 4) = 6.
constexpr double kNewMeasurementWeight = 0.5;

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

// The origin ("https://host:port") of an address that is an origin only; std::nullopt, with the reason in
// `why`, for anything else.
std::optional<std::string> origin_only(std::string_view text, bool https_only, std::string& why) {
    const auto url = net::read_http_url(text);
    if (!url) {
        why = "not an http or https address";
        return std::nullopt;
    }
    const bool https = url->starts_with(kHttps);
    if (https_only && !https) {
        why = "not https, as the main host is";
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(*url).substr(https ? kHttps.size() : kHttp.size());
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) {
        why = "credentials in the address";
        return std::nullopt;
    }
    // A bare host passes only if read_http_url returned it with its closing slash; anything after
    // that slash is refused.
    if (slash == std::string_view::npos || rest.substr(slash) != "/") {
        why = "a path, query or fragment in the address";
        return std::nullopt;
    }
    return std::string(https ? kHttps : kHttp) + std::string(authority);
}

// The scheme and authority an address starts with, as written.
std::string_view origin_part(std::string_view address) {
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) {
        return {};
    }
    return address.substr(0, address.find_first_of("/\\?#", scheme_end + 3));
}

// What follows the origin in an address: its path (with query and fragment), or "/" when it has none.
std::string_view after_origin(std::string_view address) {
    const std::string_view rest = address.substr(origin_part(address).size());
    return rest.empty() ? std::string_view("/") : rest;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_mirror_list(std::string_view body,
                                                                      std::string_view server_base) {
    const auto refuse = [](std::string why) {
        return std::unexpected("mirror list refused: " + std::move(why));
    };
    // Size and depth are checked on the raw text, before the parser builds a tree from it.
    if (body.size() > kMaxMirrorListBytes) {
        return refuse("larger than " + std::to_string(kMaxMirrorListBytes / 1024) + " KiB");
    }
    if (nests_deeper_than(body)) {
        return refuse("nested too deeply");
    }
    // With exceptions turned off, malformed text yields a discarded value, which the is_object()
    // test refuses too.
    const auto document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object()) {
        return refuse("not a JSON object");
    }
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number_integer() ||
        version->get<std::int64_t>() != kMirrorListVersion) {
        return refuse("version is not " + std::to_string(kMirrorListVersion));
    }
    const auto mirrors = document.find("mirrors");
    if (mirrors == document.end() || !mirrors->is_array()) {
        return refuse("no \"mirrors\" array");
    }
    if (mirrors->size() > kMaxMirrors) {
        return refuse("more than " + std::to_string(kMaxMirrors) + " mirrors");
    }
    const bool https_only = server_base.starts_with(kHttps);
    std::string why;
    // The base may have a path, which origin_only would refuse, so origin_part cuts it off first.
    // If no origin results, no mirror compares equal to it and none is left out as the main host.
    const auto main_origin = origin_only(origin_part(server_base), false, why);
    std::vector<std::string> origins;
    for (const auto& item : *mirrors) {
        if (!item.is_string()) {
            return refuse("a mirror that is not a string");
        }
        const auto& text = item.get_ref<const std::string&>();
        auto origin = origin_only(text, https_only, why);
        if (!origin) {
            why.append(": ").append(text);
            return refuse(std::move(why));
        }
        // The main host and repeated mirrors are dropped quietly, whereas a malformed entry
        // refuses the list.
        if (origin != main_origin && std::ranges::find(origins, *origin) == origins.end()) {
            origins.push_back(std::move(*origin));
        }
    }
    return origins;
}

// The main host is stored first, and kMainHost has to be that index. It counts towards kMaxHosts,
// and mirrors beyond the limit are ignored.
MirrorPool::MirrorPool(std::string server_base, std::vector<std::string> mirrors) {
    hosts_.push_back(Host{std::move(server_base)});
    for (auto& mirror : mirrors) {
        if (hosts_.size() == kMaxHosts) {
            break;
        }
        hosts_.push_back(Host{std::move(mirror)});
    }
}

std::string MirrorPool::address(std::size_t host, std::string_view main_address) const {
    if (host == kMainHost || host >= hosts_.size()) {
        return std::string(main_address);
    }
    return hosts_[host].origin + std::string(after_origin(main_address));
}

// Only picks a host; its running count does not change until started() is called. Returns
// std::nullopt when no host is left to try.
std::optional<std::size_t> MirrorPool::choose(const HostSet& tried, Clock::time_point now) {
    const bool all_left =
        std::ranges::all_of(hosts_, [](const Host& host) { return host.failures >= kFailuresToDrop; });
    if (all_left) {
        // Once every host has reached the failure limit, the main host is still offered, but only
        // if this transfer has not tried it yet.
        return tried[kMainHost] ? std::nullopt : std::optional<std::size_t>(kMainHost);
    }
    std::optional<std::size_t> best;
    // Not yet measured first, least loaded first among those; then the most a new transfer can expect.
    const auto better = [&](std::size_t a, std::size_t b) {
        const Host& x = hosts_[a];
        const Host& y = hosts_[b];
        if (x.measured != y.measured) {
            return !x.measured;
        }
        if (!x.measured) {
            return x.running < y.running;
        }
        // The rate is shared among the running transfers plus the new one: a host at 10 with 4
        // running offers 2 and loses to an idle host at 3. On a tie the lower index stays.
        return x.rate / static_cast<double>(x.running + 1) > y.rate / static_cast<double>(y.running + 1);
    };
    for (std::size_t index = 0; index < hosts_.size(); ++index) {
        if (tried[index] || dropped(index)) {
            continue;
        }
        // Brings the rate up to date before it is compared; `best` has already been through this.
        account(hosts_[index], now);
        if (!best || better(index, *best)) {
            best = index;
        }
    }
    return best;
}

// Adds the time since the last call to the busy time, if transfers were running, and turns bytes
// into a rate once enough time has gathered. Idle time does not count, and parallel transfers
// share the same clock, so the rate is that of the host as a whole.
void MirrorPool::account(Host& host, Clock::time_point now) {
    if (host.running > 0 && now > host.since) {
        host.busy += now - host.since;
    }
    host.since = now;
    if (host.busy < kMeasureAfter) {
        return;
    }
    const double measured =
        static_cast<double>(host.bytes) / std::chrono::duration<double>(host.busy).count();
    host.rate = host.measured ? host.rate + kNewMeasurementWeight * (measured - host.rate) : measured;
    host.measured = true;
    host.bytes = 0;
    host.busy = {};
}

// `host` must be a valid index, as in delivered() and ended(). account() runs before the count
// changes, because the time elapsed so far belongs to the old count.
void MirrorPool::started(std::size_t host, Clock::time_point now) {
    account(hosts_[host], now);
    ++hosts_[host].running;
}

void MirrorPool::delivered(std::size_t host, std::uint64_t bytes, Clock::time_point now) {
    account(hosts_[host], now);
    // Added after account(), so if that call closed a measurement, these bytes count towards the
    // next one.
    hosts_[host].bytes += bytes;
}

void MirrorPool::ended(std::size_t host, Verdict verdict, Clock::time_point now) {
    Host& ending = hosts_[host];
    account(ending, now);
    // Subtracts nothing at zero, so the unsigned count cannot wrap around.
    ending.running -= std::min<std::size_t>(ending.running, 1);
    if (verdict == Verdict::failed) {
        ++ending.failures;
        // Whatever it promised, a failing host goes behind the others until it shows better.
        ending.rate = ending.measured ? ending.rate / 2 : 0;
        // Otherwise a host that failed before its first measurement would keep the first place
        // that choose() gives to unmeasured hosts.
        ending.measured = true;
    }
}

std::optional<double> MirrorPool::rate(std::size_t host) const {
    const Host& measured = hosts_[host];
    return measured.measured ? std::optional<double>(measured.rate) : std::nullopt;
}

}  // namespace velmora::patcher
