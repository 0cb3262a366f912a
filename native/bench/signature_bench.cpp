// velmora-signature-bench: what checking a signed manifest adds to a patch run, beside the minisign tool's
// own check of the same file. Prints figures; it never fails on a timing.
//
//   velmora-signature-bench [--files N] [--runs N]
//
// The manifest lists N files (default 20,000: about 3 MiB, a large game's), signed by a key made for the run.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "velmora/patcher/signed_manifest.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string base64_of_file(const fs::path& path) {
    const fs::path out = path.string() + ".b64";
    if (std::system(("base64 -w0 '" + path.string() + "' > '" + out.string() + "'").c_str()) != 0) {
        return {};
    }
    return read_text(out);
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t files = 20000;
    int runs = 21;
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string option = argv[index];
        if (option == "--files") {
            files = std::stoul(argv[index + 1]);
        } else if (option == "--runs") {
            runs = std::max(1, std::stoi(argv[index + 1]));
        }
    }

    const fs::path work =
        fs::temp_directory_path() / ("velmora-signature-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    nlohmann::json entries = nlohmann::json::array();
    for (std::size_t index = 0; index < files; ++index) {
        entries.push_back(
            {{"path", "system/data" + std::to_string(index / 100) + "/file" + std::to_string(index) + ".dat"},
             {"size", 1000 + index},
             {"modified", 1700000000},
             {"hash", std::string(64, "0123456789abcdef"[index % 16])}});
    }
    const std::string manifest =
        nlohmann::json{{"version", "bench"}, {"total_files", files}, {"files", entries}}.dump(2) + "\n";
    std::ofstream(work / "manifest.json", std::ios::binary) << manifest;

    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    const velmora::patcher::ManifestClaims claims{"lineage2_h5", now - std::chrono::hours(1),
                                                  now + std::chrono::hours(24 * 30)};
    const std::string keys =
        "-p '" + (work / "bench.pub").string() + "' -s '" + (work / "bench.key").string() + "'";
    const std::string manifest_file = (work / "manifest.json").string();
    if (!run("minisign -G -W " + keys) ||
        !run("minisign -S -s '" + (work / "bench.key").string() + "' -m '" + manifest_file + "' -t '" +
             velmora::patcher::trusted_comment(claims) + "'")) {
        std::fprintf(stderr, "minisign could not make a key or a signature\n");
        return 1;
    }
    const std::string public_key = base64_of_file(work / "bench.pub");
    const std::string signature = read_text(manifest_file + ".minisig");

    std::vector<double> check_ms;
    std::vector<double> tool_ms;
    for (int attempt = 0; attempt < runs; ++attempt) {
        const auto start = Clock::now();
        const auto checked = velmora::patcher::check_manifest_signature(
            public_key, signature, std::as_bytes(std::span(manifest)), "lineage2_h5", now, claims.published);
        const auto middle = Clock::now();
        const bool tool_ok =
            run("minisign -V -q -p '" + (work / "bench.pub").string() + "' -m '" + manifest_file + "'");
        const auto end = Clock::now();
        if (!checked || !tool_ok) {
            std::fprintf(stderr, "the signature did not verify: %s\n",
                         checked ? "minisign" : checked.error().c_str());
            return 1;
        }
        check_ms.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
        tool_ms.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
    }
    fs::remove_all(work);

    std::printf("signed manifest check, %zu files, %.2f MiB, median of %d runs\n", files,
                static_cast<double>(manifest.size()) / (1024.0 * 1024.0), runs);
    std::printf("  launcher check (in process)     %8.3f ms\n", median(check_ms));
    std::printf("  minisign -V (process included)  %8.3f ms\n", median(tool_ms));
    return 0;
}
