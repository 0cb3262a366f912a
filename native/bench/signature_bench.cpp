// velmora-signature-bench: what checking a signed manifest adds to a patch run, beside the minisign tool's
// own check of the same file and OpenSSL's digest of it. Prints figures; it never fails on a timing.
//
// The run digests the manifest (BLAKE2b-512, the message of minisign's prehashed signature) while it arrives,
// so what it waits for once the last byte is in is the check given that digest; the whole check, digest
// included, is what it would wait for otherwise.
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
#include "velmora/signing/minisign.h"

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

    const auto bytes = std::as_bytes(std::span(manifest));
    const auto milliseconds = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    std::vector<double> whole_ms;
    std::vector<double> streamed_ms;
    std::vector<double> after_ms;
    std::vector<double> tool_ms;
    std::vector<double> openssl_ms;
    std::vector<double> start_ms;
    const std::string quiet_manifest = "'" + manifest_file + "'";
    for (int attempt = 0; attempt < runs; ++attempt) {
        // The whole check: the digest made of the manifest in memory, then the signatures.
        const auto start = Clock::now();
        const auto checked = velmora::patcher::check_manifest_signature(public_key, signature, bytes,
                                                                        "lineage2_h5", now, claims.published);
        const auto whole_end = Clock::now();
        // The digest fed in the pieces the network hands over (16 KiB), as the run does while it downloads.
        velmora::signing::Blake2b512Stream stream;
        for (std::size_t at = 0; at < bytes.size(); at += 16384) {
            stream.update(bytes.subspan(at, std::min<std::size_t>(16384, bytes.size() - at)));
        }
        const auto digest = stream.finish();
        const auto streamed_end = Clock::now();
        // What the run waits for once the manifest is in.
        const auto after =
            digest ? velmora::patcher::check_manifest_signature(public_key, signature, bytes, "lineage2_h5",
                                                                now, claims.published, &*digest)
                   : std::unexpected(std::string("no digest"));
        const auto after_end = Clock::now();
        const bool tool_ok =
            run("minisign -V -q -p '" + (work / "bench.pub").string() + "' -m " + quiet_manifest);
        const auto tool_end = Clock::now();
        const bool openssl_ok = run("openssl dgst -blake2b512 " + quiet_manifest);
        const auto openssl_end = Clock::now();
        (void)run("true");
        const auto start_end = Clock::now();
        if (!checked || !after || !tool_ok || !openssl_ok) {
            std::fprintf(stderr, "the signature did not verify: %s\n",
                         !checked  ? checked.error().c_str()
                         : !after  ? after.error().c_str()
                         : tool_ok ? "openssl"
                                   : "minisign");
            return 1;
        }
        whole_ms.push_back(milliseconds(start, whole_end));
        streamed_ms.push_back(milliseconds(whole_end, streamed_end));
        after_ms.push_back(milliseconds(streamed_end, after_end));
        tool_ms.push_back(milliseconds(after_end, tool_end));
        openssl_ms.push_back(milliseconds(tool_end, openssl_end));
        start_ms.push_back(milliseconds(openssl_end, start_end));
    }
    fs::remove_all(work);

    const double start_cost = median(start_ms);
    std::printf("signed manifest check, %zu files, %.2f MiB, median of %d runs\n", files,
                static_cast<double>(manifest.size()) / (1024.0 * 1024.0), runs);
    std::printf("  launcher, after the last byte (digest made on arrival)  %8.3f ms\n", median(after_ms));
    std::printf("  launcher, digest on arrival (spread over the transfer)  %8.3f ms\n", median(streamed_ms));
    std::printf("  launcher, whole check of a manifest in memory           %8.3f ms\n", median(whole_ms));
    std::printf("  minisign -V (less a process start of %.3f ms)          %8.3f ms\n", start_cost,
                median(tool_ms) - start_cost);
    std::printf("  openssl dgst -blake2b512 (less a process start)         %8.3f ms\n",
                median(openssl_ms) - start_cost);
    return 0;
}
