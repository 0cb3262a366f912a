#pragma once

// Reading what the stand-in program of start_recorder_win32.cpp recorded about its start.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

struct StartRecord {
    std::string program;                     // the started program's own path
    std::string working_dir;                 // its working folder
    std::vector<std::string> arguments;      // as CommandLineToArgvW splits its command line
    std::vector<std::string> crt_arguments;  // as the C run-time hands them to main()

    friend bool operator==(const StartRecord&, const StartRecord&) = default;
};

// Makes the stand-in programs started from now on write their record to `record`.
inline void direct_start_records_to(const std::filesystem::path& record) {
    SetEnvironmentVariableW(L"VELMORA_TEST_RECORD", record.c_str());
}

// The record read whole, or nothing while it is missing or incomplete.
inline std::optional<StartRecord> read_start_record(const std::filesystem::path& record) {
    std::ifstream in(record, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> fields;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            return std::nullopt;
        }
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    StartRecord parsed;
    std::size_t next = 0;
    const auto take = [&]() -> std::optional<std::string> {
        return next < fields.size() ? std::optional(fields[next++]) : std::nullopt;
    };
    const auto take_list = [&](std::vector<std::string>& list) {
        const auto count = take();
        if (!count) {
            return false;
        }
        if (count->empty() || count->find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        for (std::size_t i = std::stoul(*count); i > 0; --i) {
            const auto value = take();
            if (!value) {
                return false;
            }
            list.push_back(*value);
        }
        return true;
    };
    const auto program = take();
    const auto folder = take();
    if (!program || !folder || !take_list(parsed.arguments) || !take_list(parsed.crt_arguments)) {
        return std::nullopt;
    }
    parsed.program = *program;
    parsed.working_dir = *folder;
    return parsed;
}

// The record once a stand-in has written it, or nothing when none did within ten seconds.
inline std::optional<StartRecord> wait_for_start_record(const std::filesystem::path& record) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (auto parsed = read_start_record(record)) {
            return parsed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace velmora::testing
