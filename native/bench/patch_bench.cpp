// velmora-patch-bench: the patch engine (velmora-patch) side by side with reference tools on one generated
// tree served by nginx on loopback: verify of a current folder, a full install, and an install of small
// files through a proxy that adds a round-trip delay. Prints wall time, CPU time and peak memory of each
// and the engine's ratios. It judges nothing: the exit status says only whether every command ran and
// left the expected files.
//
//   velmora-patch-bench [--tree default|small-files|large-file|smoke] [--work DIR] [--runs N]
//                       [--latency-files N] [--latency-ms MS] [--no-latency] [--limit-mib N]
//                       [--engine PATH]
//
// --limit-mib N adds an install under a speed limit of N MiB/s, the engine's (--limit-rate) beside curl's
// option of the same name, with the rate each held over the whole install.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_main.h"
#include "bench_tree.h"
#include "latency_proxy.h"
#include "measured_run.h"
#include "nginx_server.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;
constexpr std::uint64_t kSeed = 11;

constexpr std::string_view kUsage =
    "usage: velmora-patch-bench [--tree default|small-files|large-file|smoke] [--work DIR] [--runs N]\n"
    "                           [--latency-files N] [--latency-ms MS] [--no-latency] [--limit-mib N]\n"
    "                           [--engine PATH]\n"
    "  default      1 GiB: three files of 100-500 MB and 5,000 of 10-40 KiB\n"
    "  small-files  20,000 files of 4 KiB\n"
    "  large-file   one file of 2 GiB\n"
    "  smoke        a few MiB, for a quick check that everything runs\n";

// The values here hold for options left out. The default folders come from macros set by the
// build, while paths given by the user are made absolute in read_options.
struct Options {
    std::string tree = "default";
    fs::path work = VELMORA_BENCH_WORK;
    fs::path engine = VELMORA_BENCH_ENGINE;
    int runs = 1;
    std::size_t latency_files = 2000;
    int latency_ms = 20;
    bool latency = true;
    int limit_mib = 0;  // 0: no install under a speed limit
};

// Gives nullopt for an unknown option, a missing value or a value that does not fit. When an
// option is repeated, the last one wins.
std::optional<Options> read_options(int argc, char** argv) {
    Options options;
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string_view name = arguments[index];
        if (name == "--no-latency") {
            options.latency = false;
            continue;
        }
        // Only --no-latency stands alone, so a name at the very end has lost its value. The next
        // word is taken as the value whatever it looks like: "--tree --runs" fails because
        // "--runs" is no tree.
        if (index + 1 >= arguments.size()) {
            return std::nullopt;
        }
        const std::string_view value = arguments[++index];
        bool good = true;
        if (name == "--tree") {
            options.tree = value;
            good = value == "default" || value == "small-files" || value == "large-file" || value == "smoke";
        } else if (name == "--work") {
            // Made absolute because the path ends up in nginx's configuration, and nginx resolves
            // relative paths against its own prefix, not against the folder this program was
            // started in.
            options.work = fs::absolute(value);
        } else if (name == "--engine") {
            options.engine = fs::absolute(value);
        } else if (name == "--runs") {
            good = read_number(value, options.runs);
        } else if (name == "--latency-files") {
            good = read_number(value, options.latency_files);
        } else if (name == "--latency-ms") {
            good = read_number(value, options.latency_ms);
        } else if (name == "--limit-mib") {
            good = read_number(value, options.limit_mib);
        } else {
            good = false;
        }
        if (!good) {
            return std::nullopt;
        }
    }
    return options;
}

// Expects a name that read_options has accepted; whatever is not matched here gets the default
// shape. small-files comes to 20,000 x 4,096 = 81,920,000 bytes, about 78 MiB.
std::vector<TreeFile> tree_shape(const std::string& tree) {
    if (tree == "small-files") {
        return uniform_shape(20000, 4 * kKiB);
    }
    if (tree == "large-file") {
        return uniform_shape(1, 2 * kGiB);
    }
    if (tree == "smoke") {
        return mixed_shape(8 * kMiB, 3, 50, kSeed);
    }
    return mixed_shape(kGiB, 3, 5000, kSeed);
}

std::string with_commas(std::uint64_t number) {
    const std::string digits = std::to_string(number);
    std::string text;
    for (std::size_t index = 0; index < digits.size(); ++index) {
        // A comma goes before a digit when the digits from there on number a multiple of three. In
        // "5003" that holds at index 1, where 4 - 1 = 3, giving "5,003"; the test for index > 0
        // keeps "123" from becoming ",123".
        if (index > 0 && (digits.size() - index) % 3 == 0) {
            text += ',';
        }
        text += digits[index];
    }
    return text;
}

std::string describe(const PublishedTree& tree) {
    char size[32];
    // From 1 GiB up the size is shown in GiB with two decimals, below that in MiB with one: 8 MiB
    // prints as "8.0 MiB" and 1,610,612,736 bytes as "1.50 GiB".
    if (tree.total_bytes >= kGiB) {
        std::snprintf(size, sizeof size, "%.2f GiB", static_cast<double>(tree.total_bytes) / kGiB);
    } else {
        std::snprintf(size, sizeof size, "%.1f MiB", static_cast<double>(tree.total_bytes) / kMiB);
    }
    return with_commas(tree.files.size()) + " files, " + size;
}

// One measured command of a comparison, and the check that it did its work.
struct Contender {
    // Heads the row in the table and the message on stderr when a run goes wrong.
    std::string label;
    std::function<void()> prepare;  // not measured
    std::function<Cost()> run;
    std::function<std::string()> check;  // empty when all is well, else what went wrong
};

// One line of the table: the median cost of a contender over its runs. The engine's own row
// carries the flag so that print leaves its ratio columns blank.
struct Row {
    std::string label;
    Cost cost;
    bool engine = false;
};

// print takes the first row as the figure to divide by the others, so rows must not be empty. The
// goal is only text for the reader: nothing compares the figures with it.
struct Section {
    std::string title;
    std::vector<Row> rows;  // the engine first
    std::string goal;
};

// Runs every contender `runs` times, in turn (A B C A B C ...), so that a drift of the machine's speed
// touches them alike.
std::vector<Row> compare(const std::vector<Contender>& contenders, int runs, int& problems) {
    // One list of costs per contender, under the same index as in contenders, so that the
    // interleaved runs can be gathered again for the medians.
    std::vector<std::vector<Cost>> costs(contenders.size());
    for (int run = 0; run < runs; ++run) {
        for (std::size_t index = 0; index < contenders.size(); ++index) {
            const Contender& contender = contenders[index];
            // prepare and check may be left empty, and calling an empty std::function throws,
            // hence the tests here and below.
            if (contender.prepare) {
                contender.prepare();
            }
            ::sync();  // no tool pays for another's writes
            costs[index].push_back(contender.run());
            // Checked after every run and not once at the end, because the next prepare may delete
            // the folder that this run filled. It comes after run() has returned, so its reading
            // of files is not in the cost.
            const std::string problem = contender.check ? contender.check() : std::string();
            // A run counts as one problem even if it both exits with a failure and leaves wrong
            // files; the message then gives the finding of the check. Its cost stays in the median
            // all the same, so figures printed along with problems need care.
            if (!problem.empty() || costs[index].back().failures > 0) {
                std::fprintf(stderr, "%s: %s\n", contender.label.c_str(),
                             problem.empty() ? "exited with a failure" : problem.c_str());
                ++problems;
            }
        }
    }
    std::vector<Row> rows;
    rows.reserve(contenders.size());
    for (std::size_t index = 0; index < contenders.size(); ++index) {
        // The place in the list alone marks the engine, so callers must put it first.
        rows.push_back({contenders[index].label, median(costs[index]), index == 0});
    }
    return rows;
}

void print(const std::vector<Section>& sections) {
    // The widths follow the rows below: two spaces and 42 characters make the 44 of the first
    // column, and nine characters with an "x" make the 10 of each ratio.
    std::printf("%-44s %9s %9s %9s %10s %10s %10s\n", "", "wall s", "cpu s", "peak MiB", "wall ratio",
                "cpu ratio", "mem ratio");
    for (const auto& section : sections) {
        std::printf("%s\n", section.title.c_str());
        const Cost& engine = section.rows.front().cost;
        for (const auto& row : section.rows) {
            std::printf("  %-42s %9.3f %9.3f %9.1f", row.label.c_str(), row.cost.wall_seconds,
                        row.cost.cpu_seconds, static_cast<double>(row.cost.peak_rss_kib) / 1024.0);
            if (!row.engine) {
                // The engine's figure is the dividend: 2 s against a tool's 4 s prints 0.50x. A
                // tool whose figure is 0, for instance CPU time too short to register, gives 0.00x
                // instead of a division by zero.
                const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
                std::printf(" %9.2fx %9.2fx %9.2fx", ratio(engine.wall_seconds, row.cost.wall_seconds),
                            ratio(engine.cpu_seconds, row.cost.cpu_seconds),
                            ratio(static_cast<double>(engine.peak_rss_kib),
                                  static_cast<double>(row.cost.peak_rss_kib)));
            }
            std::printf("\n");
        }
        if (!section.goal.empty()) {
            std::printf("  goal: %s\n", section.goal.c_str());
        }
    }
    std::printf("ratio: velmora-patch's figure divided by that tool's (below 1: the engine uses less)\n");
}

// Turns the yes or no of has_all_files into the form that Contender::check expects, where an empty
// string means success.
std::string tree_check(const fs::path& folder, const PublishedTree& tree) {
    return has_all_files(folder, tree) ? std::string() : "not every file arrived whole in " + folder.string();
}

// Lists the whole tree as pairs of url and output, which curl matches by their order, so that one
// process fetches all files one after another and can reuse its connection. The file is written
// before the measured runs and serves all of them.
void write_curl_config(const fs::path& config, const PublishedTree& tree, const std::string& base,
                       const fs::path& output_dir) {
    std::ofstream file(config);
    // "fail" keeps curl from saving an HTTP error page as if it were the file, and "create-dirs"
    // is needed because prepare removes the output folder. With several transfers curl exits with
    // the status of the last one, so an earlier failure shows up only in tree_check.
    file << "silent\nshow-error\nfail\ncreate-dirs\n";
    for (const auto& entry : tree.files) {
        file << "url = \"" << base << "/patches/" << tree.game_id << "/files/" << entry.path << "\"\n"
             << "output = \"" << (output_dir / entry.path).string() << "\"\n";
    }
}

// Publishes the trees, starts nginx, then measures section by section and prints the table at the
// very end. Returns 2 when the engine is absent, before anything is generated, 1 when some run
// went wrong and 0 otherwise.
int run(const Options& options) {
    if (!engine_found(options.engine)) {
        return 2;
    }
    const fs::path www = options.work / "www";
    const fs::path logs = options.work / "logs";
    const fs::path installs = options.work / "install";
    fs::create_directories(logs);

    const PublishedTree tree = publish_tree(www, "bench-" + options.tree, tree_shape(options.tree), kSeed);
    // A smoke run has at most 20 of these files: the default of 2000 becomes 20, while
    // --latency-files 5 stays 5.
    const std::size_t latency_count =
        options.tree == "smoke" ? std::min<std::size_t>(options.latency_files, 20) : options.latency_files;
    // Left empty by --no-latency, which is also what skips the last section further down.
    std::optional<PublishedTree> small_tree;
    if (options.latency) {
        // The count is part of the name, so trees of different lengths do not go by the same one.
        // It is published under the same www folder, which lets one nginx serve both trees.
        small_tree = publish_tree(www, "latency-" + std::to_string(latency_count),
                                  uniform_shape(latency_count, 4 * kKiB), kSeed + 1);
    }

    // Must outlive all sections, as the commands and the latency proxy talk to it. Its destructor
    // stops the server on every way out of this function, exceptions included.
    NginxServer nginx(options.work / "nginx", www);
    const std::string loopback_base = "http://127.0.0.1:" + std::to_string(nginx.port());
    std::printf("velmora-patch-bench: tree \"%s\" (%s), %d run(s) each, medians; nginx on %s\n",
                options.tree.c_str(), describe(tree).c_str(), options.runs, loopback_base.c_str());
#ifdef VELMORA_BENCH_SANITIZED
    std::printf("note: built with sanitizers; the engine's figures do not stand for a release build\n");
#endif

    // The runs share one cost.txt, which works because they follow one another; two at the same
    // time would mix up their figures.
    const auto measure = [&](const Launch& launch) {
        return run_measured(VELMORA_BENCH_MEASURE, logs / "cost.txt", launch);
    };
    // compare adds to this counter through a reference, so it sums up the problems of all
    // sections.
    int problems = 0;
    std::vector<Section> sections;

    // Verify: the published files folder is itself a current game folder.
    warm_page_cache(tree);
    // The checksum tools get every path on a single command line, which keeps them to one process.
    // All the paths together must therefore stay within the system's limit on the size of
    // arguments.
    std::vector<std::string> relative_paths;
    relative_paths.reserve(tree.files.size());
    for (const auto& file : tree.files) {
        relative_paths.push_back(file.path);
    }
    // Takes the words by value because it appends the paths to them and moves the result into the
    // Launch. The paths are relative to files_dir, which is why that folder goes along.
    const auto tool_over_tree = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), relative_paths.begin(), relative_paths.end());
        return Launch{std::move(arguments), tree.files_dir};
    };
    const fs::path verify_log = logs / "engine-verify.txt";
    // Nothing is prepared here, since the contenders read the same published files and there is no
    // install to remove. The checksum tools have no check of their own, so only a failing exit
    // counts against them. The engine is checked against 0 files, where the installs below expect
    // the full count.
    sections.push_back(
        {"verify a current folder",
         compare(
             {{"velmora-patch",
               {},
               [&] {
                   return measure({{options.engine.string(), "--public-key=", "--server", loopback_base,
                                    tree.files_dir.string(), tree.game_id},
                                   {},
                                   verify_log});
               },
               [&] { return engine_check(verify_log, 0); }},
              {"openssl dgst -sha256 (one process)",
               {},
               [&] {
                   return measure(tool_over_tree({"openssl", "dgst", "-sha256"}));
               },
               {}},
              {"sha256sum (one process)", {}, [&] { return measure(tool_over_tree({"sha256sum"})); }, {}}},
             options.runs, problems),
         "at most 0.45x openssl's wall time; peak under 32 MiB"});

    // Full install into an empty folder.
    const fs::path engine_install = installs / "engine";
    // Each tool has a folder of its own, so the prepare step of one does not remove what the other
    // has just installed. Both lie under installs and can be removed together after the section.
    const fs::path curl_install = installs / "curl";
    const fs::path install_log = logs / "engine-install.txt";
    const fs::path curl_config = options.work / "curl-install.conf";
    write_curl_config(curl_config, tree, loopback_base, curl_install);
    sections.push_back(
        {"full install over loopback",
         compare({{"velmora-patch", [&] { fs::remove_all(engine_install); },
                   [&] {
                       return measure({{options.engine.string(), "--public-key=", "--server", loopback_base,
                                        engine_install.string(), tree.game_id},
                                       {},
                                       install_log});
                   },
                   [&] {
                       // The engine's log is looked at first and the folder only if the log shows
                       // no problem, so the message names the earlier cause.
                       const std::string problem = engine_check(install_log, tree.files.size());
                       return problem.empty() ? tree_check(engine_install, tree) : problem;
                   }},
                  {"curl -K (one process, one connection)", [&] { fs::remove_all(curl_install); },
                   [&] {
                       return measure({{"curl", "-K", curl_config.string()}, {}, logs / "curl-install.txt"});
                   },
                   [&] { return tree_check(curl_install, tree); }}},
                 options.runs, problems),
         "at most 1.0x curl's wall time; peak under 32 MiB"});
    // Frees the disk before the next section: with the large-file tree the two installs take 2 GiB
    // each, 4 GiB together.
    fs::remove_all(installs);

    if (options.limit_mib > 0) {
        // The same install under a speed limit: the engine's one limit for all its transfers, and curl's for
        // each of its transfers, one after another. Held rate: the tree's bytes over the wall time.
        const std::string rate = std::to_string(options.limit_mib) + "M";
        const fs::path capped_log = logs / "engine-capped.txt";
        const fs::path curl_capped_config = options.work / "curl-capped.conf";
        write_curl_config(curl_capped_config, tree, loopback_base, curl_install);
        // app keeps the list of files just written, where a plain open would empty it. The
        // temporary stream is closed at the end of this statement, before curl reads the file.
        std::ofstream(curl_capped_config, std::ios::app) << "limit-rate = " << rate << "\n";
        // Built as a variable of its own, with an empty goal, because the goal line quotes rates
        // that are known only after the runs.
        Section capped{
            "full install at a speed limit of " + rate + "iB/s",
            compare({{"velmora-patch --limit-rate " + rate, [&] { fs::remove_all(engine_install); },
                      [&] {
                          return measure({{options.engine.string(), "--public-key=", "--limit-rate", rate,
                                           "--server", loopback_base, engine_install.string(), tree.game_id},
                                          {},
                                          capped_log});
                      },
                      [&] {
                          const std::string problem = engine_check(capped_log, tree.files.size());
                          return problem.empty() ? tree_check(engine_install, tree) : problem;
                      }},
                     {"curl -K --limit-rate " + rate, [&] { fs::remove_all(curl_install); },
                      [&] {
                          return measure(
                              {{"curl", "-K", curl_capped_config.string()}, {}, logs / "curl-capped.txt"});
                      },
                      [&] { return tree_check(curl_install, tree); }}},
                    options.runs, problems),
            {}};
        const double cap = static_cast<double>(options.limit_mib) * static_cast<double>(kMiB);
        capped.goal = "the engine within 5% of the limit; held:";
        // With a tree of 1 GiB, a limit of 10 and a median of 128 s, the line reads 1024 / 128 =
        // 8.00 MiB/s and 80.0%. Time spent on start-up and on writing files is part of the wall
        // time, so it lowers the held rate.
        for (const Row& row : capped.rows) {
            const double held = row.cost.wall_seconds > 0
                                    ? static_cast<double>(tree.total_bytes) / row.cost.wall_seconds
                                    : 0.0;
            char line[96];
            std::snprintf(line, sizeof line, " %s %.2f MiB/s (%.1f%%)", row.engine ? "engine" : "curl",
                          held / static_cast<double>(kMiB), 100.0 * held / cap);
            // Every piece begins with a space, so the pieces join into one sentence after "held:".
            capped.goal += line;
        }
        sections.push_back(std::move(capped));
        fs::remove_all(installs);
    }

    if (small_tree) {
        // Lives only in this block and so goes away before the nginx it forwards to. Both
        // contenders use slow_base and meet the same delay.
        LatencyProxy proxy(nginx.port(), std::chrono::milliseconds(options.latency_ms));
        const std::string slow_base = "http://127.0.0.1:" + std::to_string(proxy.port());
        const fs::path slow_log = logs / "engine-latency.txt";
        // The case without connection reuse: each file costs a new process and a new connection,
        // one after another. At one round trip per file or more, 2000 files at 20 ms take at least
        // 40 s, so the goal of 0.25x leaves the engine about 10 s in that case.
        const auto one_curl_per_file = [&] {
            Cost total;
            for (const auto& file : small_tree->files) {
                total += measure({{"curl", "--silent", "--show-error", "--fail", "--create-dirs", "--output",
                                   (curl_install / file.path).string(),
                                   slow_base + "/patches/" + small_tree->game_id + "/files/" + file.path},
                                  {},
                                  logs / "curl-latency.txt"});
            }
            return total;
        };
        sections.push_back(
            {"install of " + with_commas(small_tree->files.size()) + " x 4 KiB through a " +
                 std::to_string(options.latency_ms) + " ms round-trip proxy",
             compare({{"velmora-patch", [&] { fs::remove_all(engine_install); },
                       [&] {
                           return measure({{options.engine.string(), "--public-key=", "--server", slow_base,
                                            engine_install.string(), small_tree->game_id},
                                           {},
                                           slow_log});
                       },
                       [&] {
                           // Counts against small_tree and not tree, since this section installs
                           // the other game.
                           const std::string problem = engine_check(slow_log, small_tree->files.size());
                           return problem.empty() ? tree_check(engine_install, *small_tree) : problem;
                       }},
                      {"curl, one process per file, one at a time", [&] { fs::remove_all(curl_install); },
                       one_curl_per_file, [&] { return tree_check(curl_install, *small_tree); }}},
                     options.runs, problems),
             "at least 4x faster than curl (wall ratio at most 0.25x); peak under 32 MiB"});
        fs::remove_all(installs);
    }

    // Printed even after problems, so that the sections which went well are not lost.
    print(sections);
    if (problems > 0) {
        // The number counts runs, not distinct commands: a contender that fails in each of three
        // runs adds 3.
        std::printf("%d command(s) failed or left wrong files; see %s\n", problems, logs.c_str());
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace velmora::bench

// read_options and run sit in an unnamed namespace, so they can be named like this only from
// within this source file.
int main(int argc, char** argv) {
    return velmora::bench::bench_main(argc, argv, "velmora-patch-bench", velmora::bench::kUsage,
                                      velmora::bench::read_options, velmora::bench::run);
}
