// velmora-delta-bench: patching a changed large file in parts, side by side with the engine fetching whole
// files and with zsync (zsyncmake control files on the same nginx), through the latency proxy; then the
// start-up check of an unchanged tree beside a full verify. Prints bytes the server sent, wall time, CPU time
// and peak memory of each. It judges nothing: the exit status says only whether every command ran and left
// the expected file.
//
//   velmora-delta-bench [--size MIB] [--files N] [--work DIR] [--latency-ms MS] [--rate-mbit N]
//                       [--whole-files yes|no]
//
// --rate-mbit N makes the proxy a link of N Mbit/s in each direction (none by default: the last column then
// estimates the time at 100 Mbit/s from the bytes and the processor time). --whole-files no leaves out the
// engine fetching whole files (minutes per edit over a slow link; its time is then the bytes over the link).
//
// The engine patches a folder as a player's holds it: the old version installed by the engine beforehand, so
// that the folder's check records know it and the folder keeps its chunks, and (a second row) the old version
// copied in and verified once, so that only the records know it. The start-up check runs on the default tree
// and on one of many small files, with a warm page cache and, where the bench may drop it (as root), a cold
// one.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_tree.h"
#include "latency_proxy.h"
#include "measured_run.h"
#include "nginx_server.h"
#include "velmora/patcher/chunk_index.h"
#include "velmora/patcher/file_digest.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
// What a 100 Mbit/s link moves per second.
constexpr double kLinkBytesPerSecond = 100e6 / 8;

struct Options {
    std::uint64_t size_mib = 256;
    std::size_t files = 20000;
    fs::path work = VELMORA_BENCH_WORK "/delta";
    int latency_ms = 20;
    int rate_mbit = 0;  // 0: the loopback's speed
    bool whole_files = true;
};

void write_random(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 generator(seed);
    std::vector<std::uint64_t> block(kMiB / 8);
    for (std::uint64_t done = 0; done < size;) {
        for (auto& word : block) {
            word = generator();
        }
        const auto count = std::min<std::uint64_t>(kMiB, size - done);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
        done += count;
    }
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string random_text(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator());
    }
    return bytes;
}

struct Edit {
    std::string name;
    std::string (*apply)(std::string old);
};

std::string insert_three(std::string content) {
    for (int i = 3; i >= 1; --i) {
        content.insert(content.size() * static_cast<std::size_t>(i) / 4,
                       random_text(kMiB, static_cast<std::uint32_t>(i)));
    }
    return content;
}
std::string scattered_overwrites(std::string content) {
    std::mt19937_64 generator(5);
    for (int i = 0; i < 200; ++i) {
        const std::size_t at = generator() % (content.size() - 4096);
        content.replace(at, 4096, random_text(4096, static_cast<std::uint32_t>(100 + i)));
    }
    return content;
}
std::string append_five_percent(std::string content) {
    content += random_text(content.size() / 20, 9);
    return content;
}
std::string all_together(std::string content) {
    return append_five_percent(scattered_overwrites(insert_three(std::move(content))));
}

double cpu_seconds_now() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// Writes dirty pages out and drops the page cache; false where that is not allowed.
bool drop_page_cache() {
    ::sync();
    std::ofstream control("/proc/sys/vm/drop_caches");
    control << "3\n";
    control.flush();
    return static_cast<bool>(control);
}

// Serves `manifest` as the game's for one untimed verify of `folder`, once the folder's files are old enough
// to be recorded, then puts the published manifest back.
int verify_as_of(const fs::path& game_root, const fs::path& manifest, const fs::path& folder,
                 const std::string& base, const std::string& game, const fs::path& work) {
    const fs::path published = game_root / "manifest.json";
    const fs::path kept = game_root / "manifest.json.published";
    fs::rename(published, kept);
    fs::copy_file(manifest, published);
    ::sync();  // the folder on the disk, as a player's is, not still being written out during the run
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // files this fresh are not recorded
    const Cost cost =
        run_measured(VELMORA_BENCH_MEASURE, work / "cost",
                     Launch{{VELMORA_BENCH_ENGINE, "--server", base, folder.string(), game}, {}});
    fs::rename(kept, published);
    return cost.failures;
}

void print_row(const std::string& name, const Cost& cost, std::uint64_t bytes) {
    std::printf("  %-30s %12.2f MiB %9.2f s %8.2f s CPU %8ld KiB peak  %9.2f s at 100 Mbit/s\n", name.c_str(),
                static_cast<double>(bytes) / kMiB, cost.wall_seconds, cost.cpu_seconds, cost.peak_rss_kib,
                static_cast<double>(bytes) / kLinkBytesPerSecond + cost.cpu_seconds / 2);
}

int run(const Options& options) {
    const fs::path work = options.work;
    fs::remove_all(work);
    const fs::path server_root = work / "srv";
    const fs::path state = work / "nginx";
    fs::create_directories(state);
    const fs::path log = state / "bytes.log";
    fs::create_directories(server_root);
    NginxServer nginx(state, server_root, body_bytes_log(log));
    LatencyProxy proxy(nginx.port(), std::chrono::milliseconds(options.latency_ms),
                       static_cast<double>(options.rate_mbit) * 1e6 / 8);
    const std::string base = "http://127.0.0.1:" + std::to_string(proxy.port());
    int failures = 0;

    // Chunking and chunk hashing alone, and SHA-256 alone, on the original file (warm).
    const std::uint64_t size = options.size_mib * kMiB;
    const fs::path original = work / "original.bin";
    write_random(original, size, 1);
    {
        std::error_code error;
        double start = cpu_seconds_now();
        const auto index = patcher::index_file(original, error);
        const double chunk_cpu = cpu_seconds_now() - start;
        start = cpu_seconds_now();
        (void)patcher::file_digest(original, error);
        const double sha_cpu = cpu_seconds_now() - start;
        const auto index_bytes = index ? patcher::write_chunk_index(*index).size() : 0;
        std::printf(
            "chunking + chunk hashing: %.2f GB/s per core; SHA-256 alone: %.2f GB/s; index %.3f%% of the "
            "file (%zu chunks, %.0f bytes average)\n",
            static_cast<double>(size) / chunk_cpu / 1e9, static_cast<double>(size) / sha_cpu / 1e9,
            100.0 * static_cast<double>(index_bytes) / static_cast<double>(size),
            index ? index->chunks.size() : 0,
            index ? static_cast<double>(size) / static_cast<double>(index->chunks.size()) : 0.0);
    }

    // The old version's manifest, to verify each game folder with before it is patched.
    const fs::path old_manifest = work / "old-manifest.json";
    {
        const fs::path old_root = work / "old-version";
        fs::create_directories(old_root / "files");
        fs::create_hard_link(original, old_root / "files/big.bin");
        Launch publish{{VELMORA_BENCH_PUBLISH, "--out", (work / "old-out").string(), old_root.string()}, {}};
        failures += run_measured(VELMORA_BENCH_MEASURE, work / "cost", publish).failures;
        fs::copy_file(work / "old-out/manifest.json", old_manifest);
        fs::remove_all(old_root);
        fs::remove_all(work / "old-out");
    }

    const std::string old_content = read_all(original);
    const std::vector<Edit> edits = {{"1 MiB inserted x3", insert_three},
                                     {"200 x 4 KiB overwritten", scattered_overwrites},
                                     {"5% appended", append_five_percent},
                                     {"all three", all_together}};
    std::printf(
        "\n%s MiB file, %d ms round trip (%s; the last column adds bytes at 100 Mbit/s to half the CPU "
        "time)\n",
        std::to_string(options.size_mib).c_str(), options.latency_ms,
        options.rate_mbit > 0 ? ("a link of " + std::to_string(options.rate_mbit) + " Mbit/s").c_str()
                              : "no bandwidth cap");
    for (const Edit& edit : edits) {
        const std::string new_content = edit.apply(old_content);
        fs::remove_all(server_root);
        for (const char* game : {"delta", "whole"}) {
            write_all(server_root / "patches" / game / "files/big.bin", new_content);
        }
        Launch publish{{VELMORA_BENCH_PUBLISH, (server_root / "patches/delta").string()}, {}};
        failures += run_measured(VELMORA_BENCH_MEASURE, work / "cost", publish).failures;
        publish.arguments = {VELMORA_BENCH_PUBLISH, "--out", (work / "whole-out").string(),
                             (server_root / "patches/whole").string()};
        failures += run_measured(VELMORA_BENCH_MEASURE, work / "cost", publish).failures;
        fs::copy_file(work / "whole-out/manifest.json", server_root / "patches/whole/manifest.json");
        fs::create_directories(server_root / "zs");
        fs::create_hard_link(server_root / "patches/delta/files/big.bin", server_root / "zs/big.bin");
        failures += run_measured(VELMORA_BENCH_MEASURE, work / "cost",
                                 Launch{{"zsyncmake", "-u", "big.bin", "-o", "big.bin.zsync", "big.bin"},
                                        server_root / "zs"})
                        .failures;
        (void)take_logged_bytes(log);
        std::printf("%s (control file %.3f%% of the file)\n", edit.name.c_str(),
                    100.0 * static_cast<double>(fs::file_size(server_root / "zs/big.bin.zsync")) /
                        static_cast<double>(new_content.size()));
        // The old version where the engine patches it, as a player's folder holds it: installed by the
        // engine (which keeps the chunks of what it fetched), or copied there and verified (chunks unknown:
        // the old file is read and cut before anything is fetched). Fetched from nginx directly, not through
        // the link.
        fs::create_directories(server_root / "patches/old/files");
        fs::create_hard_link(original, server_root / "patches/old/files/big.bin");
        fs::copy_file(old_manifest, server_root / "patches/old/manifest.json");
        const std::string direct = "http://127.0.0.1:" + std::to_string(nginx.port());
        struct Route {
            const char* game;
            const char* name;
            bool installed;
        };
        for (const Route& route :
             {Route{"delta", "in parts", true}, Route{"delta", "in parts, copied old", false},
              Route{"whole", "whole files", true}}) {
            const std::string game = route.game;
            const bool whole = game == "whole";
            if (whole && !options.whole_files) {
                const auto bytes = static_cast<double>(new_content.size());
                std::printf(
                    "  %-30s %12.2f MiB %9s   (over the link alone: %.2f s)\n", "engine, whole files",
                    bytes / kMiB, "-",
                    bytes / (options.rate_mbit > 0 ? options.rate_mbit * 1e6 / 8 : kLinkBytesPerSecond));
                continue;
            }
            const fs::path folder = work / "game" / game;
            fs::remove_all(folder);
            fs::create_directories(folder);
            if (route.installed) {
                failures +=
                    run_measured(
                        VELMORA_BENCH_MEASURE, work / "cost",
                        Launch{{VELMORA_BENCH_ENGINE, "--server", direct, folder.string(), "old"}, {}})
                        .failures;
                ::sync();  // the folder on the disk, as a player's is, and settled as the copied one is
                std::this_thread::sleep_for(std::chrono::milliseconds(2100));
            } else {
                fs::copy_file(original, folder / "big.bin");
                failures +=
                    verify_as_of(server_root / "patches" / game, old_manifest, folder, base, game, work);
            }
            (void)take_logged_bytes(log);
            const Cost cost =
                run_measured(VELMORA_BENCH_MEASURE, work / "cost",
                             Launch{{VELMORA_BENCH_ENGINE, "--server", base, folder.string(), game}, {}});
            const std::uint64_t bytes = take_logged_bytes(log);
            const bool same = read_all(folder / "big.bin") == new_content;
            failures += cost.failures + (same ? 0 : 1);
            print_row(std::string("engine, ") + route.name, cost, bytes);
        }
        const fs::path zfolder = work / "game/zsync";
        fs::remove_all(zfolder);
        fs::create_directories(zfolder);
        fs::copy_file(original, zfolder / "old.bin");
        ::sync();
        const Cost cost = run_measured(
            VELMORA_BENCH_MEASURE, work / "cost",
            Launch{{"zsync", "-q", "-i", "old.bin", "-o", "big.bin", base + "/zs/big.bin.zsync"}, zfolder});
        const std::uint64_t bytes = take_logged_bytes(log);
        failures += cost.failures + (read_all(zfolder / "big.bin") == new_content ? 0 : 1);
        print_row("zsync", cost, bytes);
        fs::remove_all(work / "game");
        fs::remove_all(work / "whole-out");
    }

    // Start-up check of unchanged trees, beside a full verify: warm, then cold where allowed.
    fs::remove_all(server_root);
    const std::vector<std::pair<std::string, std::vector<TreeFile>>> trees = {
        {"default tree (1 GiB: three files of 100-500 MB and 5,000 of 10-40 KiB)",
         mixed_shape(std::uint64_t{1024} * kMiB, 3, 5000, 11)},
        {std::to_string(options.files) + " files of 4 KiB", uniform_shape(options.files, 4096)}};
    int tree_number = 0;
    for (const auto& [title, shape] : trees) {
        const std::string game = "tree" + std::to_string(++tree_number);
        const PublishedTree tree = publish_tree(server_root, game, shape, 11);
        const fs::path folder = work / "game" / game;
        fs::remove_all(folder);
        fs::create_directories(folder.parent_path());
        fs::copy(tree.files_dir, folder, fs::copy_options::recursive);
        const Launch verify{{VELMORA_BENCH_ENGINE, "--server", base, folder.string(), game}, {}};
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // files this fresh are not recorded
        failures += run_measured(VELMORA_BENCH_MEASURE, work / "cost", verify).failures;  // records them
        Launch quick = verify;
        quick.arguments.insert(quick.arguments.begin() + 3, "--quick-check");
        (void)take_logged_bytes(log);
        std::printf("\nstart-up check of the %s\n", title.c_str());
        for (const bool cold : {false, true}) {
            if (cold && !drop_page_cache()) {
                std::printf("  (the page cache cannot be dropped here: no cold figures)\n");
                break;
            }
            const Cost full = run_measured(VELMORA_BENCH_MEASURE, work / "cost", verify);
            print_row(cold ? "full verify, cold" : "full verify, warm", full, take_logged_bytes(log));
            if (cold) {
                (void)drop_page_cache();
            }
            const Cost check = run_measured(VELMORA_BENCH_MEASURE, work / "cost", quick);
            print_row(cold ? "start-up check, cold" : "start-up check, warm", check, take_logged_bytes(log));
            // What any check over this link pays before it looks at a file: a fresh connection and the
            // manifest, fetched by a public tool.
            std::string manifest_address = base;
            manifest_address += "/patches/" + game + "/manifest.json";
            const Cost manifest =
                run_measured(VELMORA_BENCH_MEASURE, work / "cost",
                             Launch{{"curl", "-sSf", "-o", "/dev/null", manifest_address}, {}});
            print_row("manifest alone, curl", manifest, take_logged_bytes(log));
            std::printf("  start-up check / full verify: %.3fx wall; manifest alone / full verify: %.3fx\n",
                        check.wall_seconds / full.wall_seconds, manifest.wall_seconds / full.wall_seconds);
            failures += full.failures + check.failures + manifest.failures;
        }
        fs::remove_all(folder);
    }
    std::printf("\n%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    velmora::bench::Options options;
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        const std::string_view name = arguments[i];
        const std::string_view value = arguments[i + 1];
        if (name == "--size") {
            std::from_chars(value.data(), value.data() + value.size(), options.size_mib);
        } else if (name == "--files") {
            std::from_chars(value.data(), value.data() + value.size(), options.files);
        } else if (name == "--work") {
            options.work = std::string(value);
        } else if (name == "--latency-ms") {
            std::from_chars(value.data(), value.data() + value.size(), options.latency_ms);
        } else if (name == "--rate-mbit") {
            std::from_chars(value.data(), value.data() + value.size(), options.rate_mbit);
        } else if (name == "--whole-files" && (value == "yes" || value == "no")) {
            options.whole_files = value == "yes";
        } else {
            std::cerr << "usage: velmora-delta-bench [--size MIB] [--files N] [--work DIR] [--latency-ms MS]"
                         " [--rate-mbit N] [--whole-files yes|no]\n";
            return 2;
        }
    }
    try {
        return velmora::bench::run(options);
    } catch (const std::exception& error) {
        std::cerr << "velmora-delta-bench: " << error.what() << '\n';
        return 1;
    }
}
