// velmora-mirror-bench: the engine's mirrors beside aria2c's on the same hosts: nginx servers on loopback,
// each behind a latency proxy that is a link of its own bandwidth, the first the main host (which lists the
// others in mirrors.json). Three cases, each an install into an empty folder by both tools: every host up;
// the fastest host stopped part way; every host up under one speed cap for all transfers together. Prints
// wall time, CPU time, peak memory, bytes per host, the longest stall and the rates held, with the engine /
// aria2c ratios. It judges nothing: the exit status says only whether every command ran and left the expected
// files.
//
//   velmora-mirror-bench [--work DIR] [--runs N] [--cases a,b,c] [--large N] [--large-mib N] [--small N]
//                        [--small-kib N] [--rates-mbit MAIN,MIRROR,...] [--latency-ms MS] [--kill-percent P]
//                        [--stop cut|hang] [--cap-mib N] [--engine PATH]
//
// Progress is counted at the proxies (bytes relayed to the tool, read every 100 ms), the same way for both
// tools: velmora-patch prints no byte figures (only its "patcher-progress" lines), and aria2c's own summary
// comes once a second at best.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "bench_tree.h"
#include "latency_proxy.h"
#include "measured_run.h"
#include "nginx_server.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kSeed = 23;
constexpr auto kSampleEvery = std::chrono::milliseconds(100);
constexpr double kWindowSeconds = 10;
// Files fetched at once: the engine's own setting (VELMORA_MAX_TRANSFERS), given to aria2c as -j.
constexpr int kTransfers = 6;

constexpr std::string_view kUsage =
    "usage: velmora-mirror-bench [--work DIR] [--runs N] [--cases a,b,c] [--large N] [--large-mib N]\n"
    "                            [--small N] [--small-kib N] [--rates-mbit MAIN,MIRROR,...] [--latency-ms "
    "MS]\n"
    "                            [--kill-percent P] [--stop cut|hang] [--cap-mib N] [--engine PATH]\n"
    "  a  every host up\n"
    "  b  the fastest host stopped once P% (default 30) of the tree's bytes arrived: its connections cut "
    "and\n"
    "     new ones refused (cut, the default), or all of them left open without a byte more (hang)\n"
    "  c  every host up, under one speed cap of N MiB/s (default 8) for all transfers together\n";

struct Options {
    fs::path work = VELMORA_BENCH_WORK "/mirror";
    fs::path engine = VELMORA_BENCH_ENGINE;
    int runs = 1;
    std::string cases = "a,b,c";
    std::size_t large = 4;
    std::uint64_t large_mib = 64;
    std::size_t small = 200;
    std::uint64_t small_kib = 256;
    std::vector<int> rates_mbit = {200, 100, 50};  // the main host's first
    int latency_ms = 20;
    int kill_percent = 30;
    bool hang = false;  // case b: the host stops answering rather than going down
    int cap_mib = 8;
};

// A whole number above zero, or zero too where `zero` allows.
bool read_rates(std::string_view text, std::vector<int>& rates) {
    rates.clear();
    while (!text.empty()) {
        const auto comma = text.find(',');
        int rate = 0;
        if (!read_number(text.substr(0, comma), rate)) {
            return false;
        }
        rates.push_back(rate);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return rates.size() >= 2 && rates.size() <= 17;  // the engine takes up to 16 mirrors
}

std::optional<Options> read_options(int argc, char** argv) {
    Options options;
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.size() % 2 != 0) {
        return std::nullopt;
    }
    for (std::size_t index = 0; index < arguments.size(); index += 2) {
        const std::string_view name = arguments[index];
        const std::string_view value = arguments[index + 1];
        bool good = true;
        if (name == "--work") {
            options.work = fs::absolute(value);
        } else if (name == "--engine") {
            options.engine = fs::absolute(value);
        } else if (name == "--runs") {
            good = read_number(value, options.runs);
        } else if (name == "--cases") {
            options.cases = value;
            good = !value.empty() && value.find_first_not_of("abc,") == std::string_view::npos;
        } else if (name == "--large") {
            good = read_number(value, options.large, true);
        } else if (name == "--large-mib") {
            good = read_number(value, options.large_mib);
        } else if (name == "--small") {
            good = read_number(value, options.small, true);
        } else if (name == "--small-kib") {
            good = read_number(value, options.small_kib);
        } else if (name == "--rates-mbit") {
            good = read_rates(value, options.rates_mbit);
        } else if (name == "--latency-ms") {
            good = read_number(value, options.latency_ms);
        } else if (name == "--kill-percent") {
            good = read_number(value, options.kill_percent) && options.kill_percent < 100;
        } else if (name == "--stop") {
            options.hang = value == "hang";
            good = value == "hang" || value == "cut";
        } else if (name == "--cap-mib") {
            good = read_number(value, options.cap_mib);
        } else {
            good = false;
        }
        if (!good) {
            return std::nullopt;
        }
    }
    return options.large + options.small > 0 ? std::optional(options) : std::nullopt;
}

std::vector<TreeFile> tree_shape(const Options& options) {
    std::vector<TreeFile> shape =
        options.small > 0 ? uniform_shape(options.small, options.small_kib * kKiB) : std::vector<TreeFile>();
    for (std::size_t index = 0; index < options.large; ++index) {
        shape.push_back({"data/pack" + std::to_string(index) + ".vpk", options.large_mib * kMiB});
    }
    return shape;
}

double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(kMiB);
}

// A count of bytes at a moment of a run, from its start.
struct Sample {
    double seconds = 0;
    std::uint64_t bytes = 0;
};

// How a count of bytes grew over a run, between its first byte and its last.
struct Curve {
    double first_byte = 0;
    double last_byte = 0;
    double longest_stall = 0;  // the longest time the count stood still
    double held_rate = 0;      // bytes per second
    double worst_window = 0;   // bytes per second over the slowest kWindowSeconds; 0 for a shorter run
    double best_window = 0;
};

Curve read_curve(const std::vector<Sample>& samples) {
    Curve curve;
    const auto first = std::ranges::find_if(samples, [](const Sample& s) { return s.bytes > 0; });
    if (first == samples.end()) {
        return curve;
    }
    const std::uint64_t total = samples.back().bytes;
    const auto last = std::ranges::find_if(samples, [&](const Sample& s) { return s.bytes == total; });
    curve.first_byte = first->seconds;
    curve.last_byte = last->seconds;
    if (last->seconds > first->seconds) {
        curve.held_rate = static_cast<double>(last->bytes - first->bytes) / (last->seconds - first->seconds);
    }
    double moved_at = first->seconds;
    for (auto sample = first + 1; sample <= last; ++sample) {
        if (sample->bytes != (sample - 1)->bytes) {
            curve.longest_stall = std::max(curve.longest_stall, (sample - 1)->seconds - moved_at);
            moved_at = sample->seconds;
        }
    }
    bool any_window = false;
    auto end = first;
    for (auto start = first; start <= last; ++start) {
        while (end <= last && end->seconds < start->seconds + kWindowSeconds) {
            ++end;
        }
        if (end > last) {
            break;
        }
        const double rate = static_cast<double>(end->bytes - start->bytes) / (end->seconds - start->seconds);
        curve.worst_window = any_window ? std::min(curve.worst_window, rate) : rate;
        curve.best_window = any_window ? std::max(curve.best_window, rate) : rate;
        any_window = true;
    }
    return curve;
}

// The bytes written below `folder`: each file's length, or its allocated blocks where fewer (a file written
// in parts at their offsets), so that room set aside ahead and holes both count for nothing.
std::uint64_t written_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            total += std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size),
                                             static_cast<std::uint64_t>(status.st_blocks) * 512);
        }
    }
    return total;
}

// One install by one tool, and what the hosts saw of it.
struct Outcome {
    Cost cost;
    std::vector<std::uint64_t> sent;      // body bytes each host's nginx logged
    std::vector<std::uint64_t> received;  // bytes each host's proxy relayed to the tool
    std::uint64_t received_total = 0;
    double stopped_at = 0;  // seconds after the start when the fastest host went down (case b)
    Curve network;          // the bytes the proxies relayed to the tool
    Curve disk;             // the bytes the tool wrote into the folder
};

struct Host {
    std::string name;
    double bytes_per_second = 0;
    fs::path log;
    std::unique_ptr<NginxServer> nginx;
};

// What one install runs: the tool's command for the hosts' origins (the main host's first) and the folder.
struct Contender {
    std::string label;
    std::function<Launch(const std::vector<std::string>& origins, const fs::path& folder)> launch;
    std::function<std::string(const Outcome&, const fs::path& folder, const fs::path& output)> check;
};

class Bench {
  public:
    Bench(const Options& options, const fs::path& www, PublishedTree tree)
        : options_(options), tree_(std::move(tree)) {
        for (std::size_t index = 0; index < options.rates_mbit.size(); ++index) {
            const std::string name = index == 0 ? "main" : "mirror " + std::to_string(index);
            const fs::path state = options.work / ("nginx-" + std::to_string(index));
            fs::create_directories(state);
            Host host{name, options.rates_mbit[index] * 1e6 / 8, state / "bytes.log", nullptr};
            host.nginx = std::make_unique<NginxServer>(state, www, body_bytes_log(host.log));
            hosts_.push_back(std::move(host));
        }
        fastest_ = static_cast<std::size_t>(std::ranges::max_element(hosts_, {}, &Host::bytes_per_second) -
                                            hosts_.begin());
    }

    [[nodiscard]] const std::vector<Host>& hosts() const { return hosts_; }
    [[nodiscard]] std::size_t fastest() const { return fastest_; }
    [[nodiscard]] const PublishedTree& tree() const { return tree_; }

    // Installs into an empty folder through fresh proxies; stops the fastest host's proxy once
    // `stop_fraction` of the tree's bytes arrived (0: never).
    Outcome install(const Contender& contender, const std::string& run_name, double stop_fraction) {
        std::vector<std::unique_ptr<LatencyProxy>> proxies;
        std::vector<std::string> origins;
        for (std::size_t index = 0; index < hosts_.size(); ++index) {
            // 127.0.0.1, .2, ...: aria2c counts its connections per host name, and would take the hosts for
            // one.
            proxies.push_back(std::make_unique<LatencyProxy>(
                hosts_[index].nginx->port(), std::chrono::milliseconds(options_.latency_ms),
                hosts_[index].bytes_per_second, static_cast<std::uint8_t>(index + 1)));
            origins.push_back(proxies.back()->origin());
        }
        write_mirror_list(origins);
        const fs::path folder = options_.work / "install";
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const Host& host : hosts_) {
            (void)take_logged_bytes(host.log);
        }
        Launch launch = contender.launch(origins, folder);
        launch.output = options_.work / "logs" / (run_name + ".txt");
        ::sync();  // no tool pays for another's writes

        Outcome outcome;
        std::vector<Sample> samples;
        std::vector<Sample> written;
        std::atomic<bool> done{false};
        const auto start = Clock::now();
        std::thread runner([&] {
            outcome.cost = run_measured(VELMORA_BENCH_MEASURE, options_.work / "logs/cost.txt", launch);
            done = true;
        });
        std::thread stopper;
        const auto received = [&] {
            std::uint64_t total = 0;
            for (const auto& proxy : proxies) {
                total += proxy->delivered();
            }
            return total;
        };
        const auto target =
            static_cast<std::uint64_t>(stop_fraction * static_cast<double>(tree_.total_bytes));
        while (!done) {
            std::this_thread::sleep_for(kSampleEvery);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            samples.push_back({seconds, received()});
            written.push_back({seconds, written_bytes(folder)});
            if (stop_fraction > 0 && !stopper.joinable() && samples.back().bytes >= target) {
                outcome.stopped_at = seconds;
                // On a thread of its own: stopping waits for the proxy's threads, the sampling goes on.
                stopper = std::thread([&proxies, this] {
                    if (options_.hang) {
                        proxies[fastest_]->hang();
                    } else {
                        proxies[fastest_]->stop();
                    }
                });
            }
        }
        runner.join();
        if (stopper.joinable()) {
            stopper.join();
        }
        const double end = std::chrono::duration<double>(Clock::now() - start).count();
        samples.push_back({end, received()});
        written.push_back({end, written_bytes(folder)});
        outcome.network = read_curve(samples);
        outcome.disk = read_curve(written);
        std::ofstream curve(options_.work / "logs" / (run_name + ".samples.csv"), std::ios::trunc);
        curve << "seconds,received,written\n";
        for (std::size_t index = 0; index < samples.size(); ++index) {
            curve << samples[index].seconds << ',' << samples[index].bytes << ',' << written[index].bytes
                  << '\n';
        }
        for (const auto& proxy : proxies) {
            outcome.received.push_back(proxy->delivered());
            outcome.received_total += proxy->delivered();
        }
        proxies.clear();  // closes the connections, so that nginx logs the requests that were cut
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (const Host& host : hosts_) {
            outcome.sent.push_back(take_logged_bytes(host.log));
        }
        std::string problem = contender.check(outcome, folder, launch.output);
        if (problem.empty() && !has_all_files(folder, tree_)) {
            problem = "not every file arrived whole";
        }
        if (!problem.empty()) {
            std::fprintf(stderr, "%s: %s (see %s)\n", run_name.c_str(), problem.c_str(),
                         launch.output.c_str());
            ++problems_;
        }
        return outcome;
    }

    [[nodiscard]] int problems() const { return problems_; }

  private:
    void write_mirror_list(const std::vector<std::string>& origins) const {
        const nlohmann::json list = {
            {"version", 1}, {"mirrors", std::vector<std::string>(origins.begin() + 1, origins.end())}};
        std::ofstream(tree_.files_dir.parent_path() / "mirrors.json", std::ios::trunc) << list.dump();
    }

    const Options& options_;
    PublishedTree tree_;
    std::vector<Host> hosts_;
    std::size_t fastest_ = 0;
    int problems_ = 0;
};

// The manifest's digest of every file, by path.
std::map<std::string, std::string> manifest_digests(const PublishedTree& tree) {
    std::ifstream in(tree.files_dir.parent_path() / "manifest.json");
    const auto manifest = nlohmann::json::parse(in);
    std::map<std::string, std::string> digests;
    for (const auto& entry : manifest.at("files")) {
        digests[entry.at("path").get<std::string>()] = entry.at("hash").get<std::string>();
    }
    return digests;
}

// aria2c's input: each file with one address per host (tab-separated) and the manifest's digest, so that it
// checks every file as the engine does.
void write_aria2_input(const fs::path& input, const PublishedTree& tree,
                       const std::map<std::string, std::string>& digests,
                       const std::vector<std::string>& origins, const fs::path& folder) {
    std::ofstream file(input, std::ios::trunc);
    for (const TreeFile& entry : tree.files) {
        for (std::size_t index = 0; index < origins.size(); ++index) {
            file << (index > 0 ? "\t" : "") << origins[index] << "/patches/" << tree.game_id << "/files/"
                 << entry.path;
        }
        file << "\n  dir=" << folder.string() << "\n  out=" << entry.path
             << "\n  checksum=sha-256=" << digests.at(entry.path) << '\n';
    }
}

// Every host's address for every file, one connection per host and file, large files split among the
// hosts (the first 16 MiB goes whole to one); no room set aside up front, as the engine does not write zeros
// either; the engine's six files at once; a connection given up after 10 s without a byte, as the engine's
// stall rule notices one within 10 s; the engine's five attempts, starting 1 s apart.
std::vector<std::string> aria2_arguments(std::size_t hosts) {
    return {"--no-conf",
            "--console-log-level=warn",
            "--summary-interval=0",
            "--show-console-readout=false",
            "--download-result=hide",
            "--auto-file-renaming=false",
            "--allow-overwrite=true",
            "--file-allocation=none",
            "--max-concurrent-downloads=" + std::to_string(kTransfers),
            "--split=" + std::to_string(hosts),
            "--max-connection-per-server=1",
            "--min-split-size=16M",
            "--uri-selector=feedback",
            "--connect-timeout=10",
            "--timeout=10",
            "--max-tries=5",
            "--retry-wait=1"};
}

struct Column {
    std::string header;
    std::function<double(const Outcome&)> value;
    int precision = 2;
    bool ratio = true;  // whether the engine / aria2c ratio of this figure means anything
};

double median_of(const std::vector<Outcome>& runs, const std::function<double(const Outcome&)>& value) {
    std::vector<double> values;
    values.reserve(runs.size());
    for (const Outcome& run : runs) {
        values.push_back(value(run));
    }
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

// One row per contender (medians over the runs), then engine / aria2c.
void print_table(const std::string& title, const std::vector<Column>& columns,
                 const std::vector<std::string>& labels, const std::vector<std::vector<Outcome>>& runs) {
    std::printf("\n%s\n  %-16s", title.c_str(), "");
    for (const Column& column : columns) {
        std::printf(" %*s", static_cast<int>(std::max<std::size_t>(column.header.size(), 9)),
                    column.header.c_str());
    }
    std::vector<std::vector<double>> rows;
    for (std::size_t row = 0; row < labels.size(); ++row) {
        std::printf("\n  %-16s", labels[row].c_str());
        rows.emplace_back();
        for (const Column& column : columns) {
            const double value = median_of(runs[row], column.value);
            rows.back().push_back(value);
            std::printf(" %*.*f", static_cast<int>(std::max<std::size_t>(column.header.size(), 9)),
                        column.precision, value);
        }
    }
    if (rows.size() == 2) {
        std::printf("\n  %-16s", "engine / aria2c");
        for (std::size_t index = 0; index < columns.size(); ++index) {
            const int width = static_cast<int>(std::max<std::size_t>(columns[index].header.size(), 9));
            if (columns[index].ratio && rows[1][index] > 0) {
                char ratio[32];
                std::snprintf(ratio, sizeof ratio, "%.2fx", rows[0][index] / rows[1][index]);
                std::printf(" %*s", width, ratio);
            } else {
                std::printf(" %*s", width, "-");
            }
        }
    }
    std::printf("\n");
}

std::vector<Column> cost_columns() {
    return {
        {"wall s", [](const Outcome& o) { return o.cost.wall_seconds; }},
        {"cpu s", [](const Outcome& o) { return o.cost.cpu_seconds; }},
        {"peak MiB", [](const Outcome& o) { return static_cast<double>(o.cost.peak_rss_kib) / 1024.0; }, 1}};
}

std::vector<Column> host_columns(const Bench& bench, bool sent) {
    std::vector<Column> columns;
    columns.reserve(bench.hosts().size());
    for (std::size_t index = 0; index < bench.hosts().size(); ++index) {
        columns.push_back(
            {bench.hosts()[index].name + (sent ? " sent" : " recv"),
             [index, sent](const Outcome& o) { return mib(sent ? o.sent.at(index) : o.received.at(index)); },
             1, false});
    }
    return columns;
}

int run(const Options& options) {
    if (!engine_found(options.engine)) {
        return 2;
    }
    const fs::path aria2c = find_on_path("aria2c");
    fs::create_directories(options.work / "logs");
    const fs::path www = options.work / "www";
    const PublishedTree tree = publish_tree(www, "mirror", tree_shape(options), kSeed);
    const auto digests = manifest_digests(tree);
    warm_page_cache(tree);
    Bench bench(options, www, tree);

    std::string hosts_text;
    for (std::size_t index = 0; index < bench.hosts().size(); ++index) {
        hosts_text += (index > 0 ? ", " : "") + bench.hosts()[index].name + " " +
                      std::to_string(options.rates_mbit[index]) + " Mbit/s";
    }
    std::printf(
        "velmora-mirror-bench: %zu x %llu MiB + %zu x %llu KiB = %.1f MiB; hosts: %s; %d ms round trip; "
        "%d run(s) each, medians\n",
        options.large, static_cast<unsigned long long>(options.large_mib), options.small,
        static_cast<unsigned long long>(options.small_kib), mib(tree.total_bytes), hosts_text.c_str(),
        options.latency_ms, options.runs);
    std::printf("engine: velmora-patch (%d files at once, mirrors.json on the main host)\n", kTransfers);
    std::string aria2_text;
    for (const std::string& argument : aria2_arguments(bench.hosts().size())) {
        aria2_text += " " + argument;
    }
    if (aria2c.empty()) {
        std::printf("aria2c: not found (Debian package aria2): its rows are left out\n");
    } else {
        std::printf("aria2c: -i FILE (all hosts' addresses and checksum=sha-256 per file)%s\n",
                    aria2_text.c_str());
    }
    std::printf(
        "bytes received and progress: counted at the proxies (relayed to the tool, headers included), read "
        "every %lld ms, for both tools\n",
        static_cast<long long>(kSampleEvery.count()));
#ifdef VELMORA_BENCH_SANITIZED
    std::printf("note: built with sanitizers; the engine's figures do not stand for a release build\n");
#endif

    const auto contenders = [&](const std::string& limit_engine, const std::string& limit_aria2) {
        std::vector<Contender> list;
        list.push_back({"velmora-patch",
                        [&, limit_engine](const std::vector<std::string>& origins, const fs::path& folder) {
                            std::vector<std::string> arguments = {
                                options.engine.string(), "--public-key=", "--server", origins.front()};
                            if (!limit_engine.empty()) {
                                arguments.insert(arguments.end(), {"--limit-rate", limit_engine});
                            }
                            arguments.insert(arguments.end(), {folder.string(), tree.game_id});
                            return Launch{arguments, {}};
                        },
                        [&](const Outcome& outcome, const fs::path&, const fs::path& output) {
                            const std::string problem = engine_check(output, tree.files.size());
                            return problem.empty() && outcome.cost.failures > 0 ? "exited with a failure"
                                                                                : problem;
                        }});
        if (!aria2c.empty()) {
            list.push_back(
                {"aria2c",
                 [&, limit_aria2](const std::vector<std::string>& origins, const fs::path& folder) {
                     const fs::path input = options.work / "aria2-input.txt";
                     write_aria2_input(input, tree, digests, origins, folder);
                     std::vector<std::string> arguments = {aria2c.string(), "-i", input.string()};
                     const auto common = aria2_arguments(origins.size());
                     arguments.insert(arguments.end(), common.begin(), common.end());
                     if (!limit_aria2.empty()) {
                         arguments.push_back("--max-overall-download-limit=" + limit_aria2);
                     }
                     return Launch{arguments, {}};
                 },
                 [](const Outcome& outcome, const fs::path&, const fs::path&) {
                     return outcome.cost.failures > 0 ? std::string("exited with a failure") : std::string();
                 }});
        }
        return list;
    };
    // Runs each contender `runs` times in turn (A B A B ...), so that a drift of the machine touches both
    // alike.
    const auto compare = [&](const std::vector<Contender>& list, const std::string& name,
                             double stop_fraction) {
        std::vector<std::vector<Outcome>> runs(list.size());
        for (int run = 0; run < options.runs; ++run) {
            for (std::size_t index = 0; index < list.size(); ++index) {
                runs[index].push_back(
                    bench.install(list[index], name + "-" + list[index].label + "-" + std::to_string(run + 1),
                                  stop_fraction));
            }
        }
        return runs;
    };
    std::vector<std::string> labels;
    for (const Contender& contender : contenders({}, {})) {
        labels.push_back(contender.label);
    }
    const Column rate_column{"MiB/s", [](const Outcome& o) { return o.network.held_rate / kMiB; }};

    if (options.cases.find('a') != std::string::npos) {
        auto columns = cost_columns();
        columns.push_back(rate_column);
        const auto sent = host_columns(bench, true);
        columns.insert(columns.end(), sent.begin(), sent.end());
        print_table("a. every host up (MiB/s: from the first byte to the last; sent: MiB each nginx logged)",
                    columns, labels, compare(contenders({}, {}), "a", 0));
    }
    if (options.cases.find('b') != std::string::npos) {
        std::vector<Column> columns = {
            {"wall s", [](const Outcome& o) { return o.cost.wall_seconds; }},
            {"stopped at s", [](const Outcome& o) { return o.stopped_at; }, 2, false},
            {"recv MiB", [](const Outcome& o) { return mib(o.received_total); }, 1},
            {"twice MiB",
             [&](const Outcome& o) {
                 return o.received_total > tree.total_bytes ? mib(o.received_total - tree.total_bytes) : 0.0;
             }},
            {"stall net s", [](const Outcome& o) { return o.network.longest_stall; }},
            {"stall disk s", [](const Outcome& o) { return o.disk.longest_stall; }},
        };
        const auto received = host_columns(bench, false);
        columns.insert(columns.end(), received.begin(), received.end());
        const Host& fastest = bench.hosts()[bench.fastest()];
        print_table(
            "b. " + fastest.name + " (the fastest) " + (options.hang ? "hung" : "stopped") + " after " +
                std::to_string(options.kill_percent) +
                "% of the bytes (twice: received beyond the tree's size, headers and manifest included; "
                "stall: the longest time without a byte received / written; recv: MiB each proxy relayed)",
            columns, labels, compare(contenders({}, {}), "b", options.kill_percent / 100.0));
    }
    if (options.cases.find('c') != std::string::npos) {
        const double cap = static_cast<double>(options.cap_mib) * static_cast<double>(kMiB);
        const auto percent = [cap](Curve Outcome::*curve, double Curve::*field) {
            return [cap, curve, field](const Outcome& o) { return 100.0 * ((o.*curve).*field) / cap; };
        };
        auto columns = cost_columns();
        for (const auto& [name, curve] :
             {std::pair{"net", &Outcome::network}, std::pair{"disk", &Outcome::disk}}) {
            const std::string prefix = name;
            columns.push_back({prefix + " held %", percent(curve, &Curve::held_rate), 1});
            columns.push_back({prefix + " worst 10 s %", percent(curve, &Curve::worst_window), 1});
            columns.push_back({prefix + " best 10 s %", percent(curve, &Curve::best_window), 1});
        }
        const std::string cap_text = std::to_string(options.cap_mib);
        print_table(
            "c. a cap of " + cap_text + " MiB/s for all transfers (engine --limit-rate " + cap_text +
                "m, aria2c --max-overall-download-limit=" + cap_text +
                "M), in % of the cap: over the first to the last byte, the slowest and the fastest 10 s; "
                "net: bytes the proxies relayed, disk: bytes written into the folder",
            columns, labels, compare(contenders(cap_text + "m", cap_text + "M"), "c", 0));
    }
    std::printf("ratio: velmora-patch's figure divided by aria2c's (below 1: the engine's is smaller)\n");
    if (bench.problems() > 0) {
        std::printf("%d install(s) failed or left wrong files; see %s\n", bench.problems(),
                    (options.work / "logs").c_str());
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    return velmora::bench::bench_main(argc, argv, "velmora-mirror-bench", velmora::bench::kUsage,
                                      velmora::bench::read_options, velmora::bench::run);
}
