#pragma once

// What the benches' command lines share: whole numbers as option values, the check that the engine was built,
// and main()'s answers to bad options and to errors.

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace velmora::bench {

// A whole number above zero (or zero too, where `zero` allows) and nothing else.
template <class Number>
bool read_number(std::string_view text, Number& number, bool zero = false) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size() && (number > 0 || zero);
}

// Says so when the velmora-patch program is not there.
inline bool engine_found(const std::filesystem::path& engine) {
    if (access(engine.c_str(), X_OK) == 0) {
        return true;
    }
    std::fprintf(stderr, "engine not found: %s (build the velmora-patch target)\n", engine.c_str());
    return false;
}

// `run` with the options `read` takes from the command line: 2 after `usage` when they do not read, 1 after
// the error when `run` throws, else what `run` gives.
template <class Options>
int bench_main(int argc, char** argv, std::string_view name, std::string_view usage,
               std::optional<Options> (*read)(int, char**), int (*run)(const Options&)) {
    const auto options = read(argc, argv);
    if (!options) {
        std::fwrite(usage.data(), 1, usage.size(), stderr);
        return 2;
    }
    try {
        return run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(name.size()), name.data(), error.what());
        return 1;
    }
}

}  // namespace velmora::bench
