#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/error.h"

namespace velmora::platform {

// One program to start. The started process is never waited for: the caller only learns whether
// it could be created.
struct ProcessRequest {
    std::string program;                 // a path, or a bare name when search_path is set
    std::vector<std::string> arguments;  // after the program itself; each reaches the child unchanged
    std::string working_dir;             // empty: the child keeps the caller's current folder
    bool search_path = false;            // find `program` through the system's program search (PATH)
};

// Starts processes. The game library takes this interface so tests can watch what would be started.
class ProcessSpawner {
  public:
    virtual ~ProcessSpawner() = default;

    // Creates the process and returns at once; environment and standard handles are inherited. A failure's
    // code is the system error (std::system_category) and its text "<system message> (os error N)"; a
    // request refused before the system was asked has no code and a short text.
    // Thread-safe in the real implementation.
    [[nodiscard]] virtual std::expected<void, velmora::Error> spawn(const ProcessRequest& request) = 0;
};

// The refusal of a request that holds a NUL character in its program, folder or an argument: the system
// takes NUL-terminated strings, so such a value cannot be passed whole.
[[nodiscard]] std::expected<void, velmora::Error> refuse_nul_values(const ProcessRequest& request);

// The operating system's process start: posix_spawn on Linux, CreateProcessW on Windows.
class SystemProcessSpawner final : public ProcessSpawner {
  public:
    [[nodiscard]] std::expected<void, velmora::Error> spawn(const ProcessRequest& request) override;
};

// One argument in the standard Windows command-line convention, as read back by
// CommandLineToArgvW and the C runtime: quoted only when it holds a blank or a tab or is empty;
// a double quote and the backslashes just before it are escaped; the trailing backslashes of a
// quoted argument are doubled.
[[nodiscard]] std::string quote_windows_argument(std::string_view argument);

// The whole command line: the program in double quotes (a Windows path cannot hold one), then
// each argument after one blank, quoted as above.
[[nodiscard]] std::string windows_command_line(std::string_view program,
                                               std::span<const std::string> arguments);

}  // namespace velmora::platform
