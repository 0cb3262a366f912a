/*
 * Runs a program through a small helper process and turns the figures that helper leaves in a file
 * into a Cost, which can be summed or reduced to medians. A run that cannot start or leaves no
 * readable figures becomes a failure count. A separate log check tells whether the engine reported
 * the expected result.
 */
#include "measured_run.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere else

namespace velmora::bench {

Cost& Cost::operator+=(const Cost& later) {
    wall_seconds += later.wall_seconds;
    cpu_seconds += later.cpu_seconds;
    peak_rss_kib = std::max(peak_rss_kib, later.peak_rss_kib);
    failures += later.failures;
    return *this;
}

Cost median(std::vector<Cost> runs) {
    // Sorts the runs anew for each field, so the three figures may come from different runs. It
    // needs at least one run; with an even number it takes the upper middle, index 2 of 4.
    const auto middle = [&](auto field) {
        std::sort(runs.begin(), runs.end(),
                  [&](const Cost& a, const Cost& b) { return a.*field < b.*field; });
        return runs[runs.size() / 2].*field;
    };
    Cost cost;
    cost.wall_seconds = middle(&Cost::wall_seconds);
    cost.cpu_seconds = middle(&Cost::cpu_seconds);
    cost.peak_rss_kib = middle(&Cost::peak_rss_kib);
    for (const auto& run : runs) {
        cost.failures += run.failures;
    }
    return cost;
}

Cost run_measured(const std::filesystem::path& measurer, const std::filesystem::path& result_file,
                  const Launch& launch) {
    std::vector<std::string> arguments = {measurer.string(), result_file.string(),
                                          launch.directory.empty() ? "-" : launch.directory.string(),
                                          launch.output.string()};
    arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    // Otherwise figures from an earlier run could be read as this one's if the helper wrote none.
    std::filesystem::remove(result_file);
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return Cost{.failures = 1};
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return Cost{.failures = 1};
        }
    }
    Cost cost;
    int exit_status = -1;
    std::ifstream result(result_file);
    if (!(result >> cost.wall_seconds >> cost.cpu_seconds >> cost.peak_rss_kib >> exit_status)) {
        return Cost{.failures = 1};
    }
    // A program that exits with 3 keeps its times and memory but counts as one failure, as does
    // one ended by a signal, which the helper reports as -1.
    cost.failures = exit_status == 0 ? 0 : 1;
    return cost;
}

std::string engine_check(const std::filesystem::path& log, std::size_t expected_updates) {
    std::ifstream stream(log);
    std::string last;
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) {
            last = line;
        }
    }
    const std::string expected =
        "Verificação concluída. " + std::to_string(expected_updates) + " arquivo(s) atualizado(s).";
    // A missing or empty log leaves `last` empty, which is reported as a mismatch.
    return last == expected ? std::string() : "result \"" + last + "\", expected \"" + expected + "\"";
}

}  // namespace velmora::bench
