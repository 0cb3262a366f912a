#include <windows.h>

#include <string>
#include <vector>

#include "velmora/platform/process.h"
#include "velmora/platform/system_error.h"

namespace velmora::platform {

namespace {

// UTF-8 to UTF-16; false when the text is not valid UTF-8 (GetLastError tells why).
bool to_wide(std::string_view text, std::wstring& out) {
    out.clear();
    if (text.empty()) {
        return true;
    }
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size == 0) {
        return false;
    }
    out.resize(static_cast<std::size_t>(size));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size) == size;
}

}  // namespace

std::expected<void, velmora::Error> SystemProcessSpawner::spawn(const ProcessRequest& request) {
    if (auto accepted = refuse_nul_values(request); !accepted) {
        return accepted;
    }

    std::wstring program;
    std::wstring working_dir;
    std::wstring command_line;
    if (!to_wide(request.program, program) || !to_wide(request.working_dir, working_dir) ||
        !to_wide(windows_command_line(request.program, request.arguments), command_line)) {
        return std::unexpected(system_failure(static_cast<int>(GetLastError())));
    }
    // CreateProcessW may write into the command line buffer.
    std::vector<wchar_t> command_buffer(command_line.begin(), command_line.end());
    command_buffer.push_back(L'\0');

    // The child shares the launcher's standard handles, as a console program started from it expects.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

    PROCESS_INFORMATION process{};
    // With search_path the program is looked up by CreateProcessW from the first token of the
    // command line (".exe" appended, then the usual folders and PATH); otherwise the path is
    // taken as it stands and never searched.
    const BOOL created = CreateProcessW(
        request.search_path ? nullptr : program.c_str(), command_buffer.data(), nullptr, nullptr, TRUE, 0,
        nullptr, working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &process);
    if (!created) {
        return std::unexpected(system_failure(static_cast<int>(GetLastError())));
    }
    // Nobody waits for the child or reads its exit code.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

}  // namespace velmora::platform
