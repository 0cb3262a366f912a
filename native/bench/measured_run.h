#pragma once

// Runs a program as a child process and reads what it cost from the kernel's own accounting (wait4).

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::bench {

struct Cost {
    double wall_seconds = 0;
    double cpu_seconds = 0;  // user + system
    long peak_rss_kib = 0;   // largest resident set of any one process
    int failures = 0;        // processes that did not exit with status 0

    // Adds the cost of a run that followed this one: times add up, the peak is the larger one.
    Cost& operator+=(const Cost& later);
};

// The median of each figure over the runs, taken one figure at a time; the failures of all runs.
[[nodiscard]] Cost median(std::vector<Cost> runs);

struct Launch {
    std::vector<std::string> arguments;  // arguments[0] is the program; found on PATH when it has no "/"
    std::filesystem::path directory;     // working folder; empty keeps the bench's own
    std::filesystem::path output = "/dev/null";  // standard output and standard error go here
};

// Runs the program through `measurer` (the velmora-bench-measure helper), which writes its figures to
// `result_file`, and gives its cost. A program that cannot be started counts as one failure.
[[nodiscard]] Cost run_measured(const std::filesystem::path& measurer,
                                const std::filesystem::path& result_file, const Launch& launch);

// Empty when the last line velmora-patch wrote to `log` is the summary of a run that updated
// `expected_updates` files, else what it says instead.
[[nodiscard]] std::string engine_check(const std::filesystem::path& log, std::size_t expected_updates);

}  // namespace velmora::bench
