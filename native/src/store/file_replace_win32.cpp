/*
 * Replaces a file's contents on Windows by filling a temporary file beside it and then renaming
 * that over the target. The order is fixed: write, flush, close, rename. When a step leaves an
 * error code, the temporary is deleted and the code's text is returned.
 */
#include <windows.h>

#include <memory>
#include <string>

#include "file_replace.h"
#include "velmora/platform/system_error.h"

namespace velmora::store {

namespace {

struct HandleDeleter {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

std::unexpected<std::string> failure(DWORD code) {
    return std::unexpected(platform::system_error_text(static_cast<int>(code)));
}

}  // namespace

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& file,
                                                       std::string_view content) {
    // Sharing the target's folder keeps the rename on one volume. For "a.json", process 12 and
    // thread 34 give ".a.json.tmp-12-34", so concurrent writers use different files.
    const std::wstring temporary = (file.parent_path() / (L"." + file.filename().wstring() + L".tmp-" +
                                                          std::to_wstring(GetCurrentProcessId()) + L"-" +
                                                          std::to_wstring(GetCurrentThreadId())))
                                       .wstring();
    HANDLE raw = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        return failure(GetLastError());
    }
    Handle handle(raw);
    DWORD written = 0;
    const bool stored =
        WriteFile(raw, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
        written == content.size() && FlushFileBuffers(raw);
    DWORD code = stored ? ERROR_SUCCESS : GetLastError();
    // The rename needs the handle closed, since the file was opened without sharing. The error
    // code is taken first because closing may change it.
    handle.reset();
    if (stored &&
        !MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        code = GetLastError();
    }
    if (code != ERROR_SUCCESS) {
        DeleteFileW(temporary.c_str());
        return failure(code);
    }
    return {};
}

void make_folder_private(const std::filesystem::path&) {}

}  // namespace velmora::store
