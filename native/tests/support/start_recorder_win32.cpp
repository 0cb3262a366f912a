// A stand-in for a started Windows program (the game client, PowerShell, an installer): it records how it
// was started into the file that the environment variable VELMORA_TEST_RECORD names, then exits.
//
// The record is UTF-8 fields, each ended by a NUL: the program's own path, its working folder, the number
// of arguments and each argument as CommandLineToArgvW splits the command line, then the same for the C
// run-time's own split (what a program's main() receives). It is written beside the record's name and
// renamed into place, so a reader never sees half of it.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

void add_field(std::string& record, const std::wstring& value) {
    record += utf8(value);
    record += '\0';
}

void add_arguments(std::string& record, const std::vector<std::wstring>& arguments) {
    add_field(record, std::to_wstring(arguments.size()));
    for (const std::wstring& argument : arguments) {
        add_field(record, argument);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t target[MAX_PATH * 4];
    const DWORD target_length = GetEnvironmentVariableW(L"VELMORA_TEST_RECORD", target, MAX_PATH * 4);
    if (target_length == 0 || target_length >= MAX_PATH * 4) {
        return 3;
    }
    std::string record;

    std::wstring module(32768, L'\0');
    module.resize(GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size())));
    add_field(record, module);

    std::wstring folder(32768, L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    add_field(record, folder);

    int count = 0;
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> shell_arguments;
    for (int i = 1; split != nullptr && i < count; ++i) {
        shell_arguments.emplace_back(split[i]);
    }
    LocalFree(split);
    add_arguments(record, shell_arguments);
    add_arguments(record, std::vector<std::wstring>(argv + 1, argv + argc));

    const std::wstring final_name(target, target_length);
    const std::wstring partial = final_name + L".partial";
    const HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 4;
    }
    DWORD written = 0;
    const BOOL stored = WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(file);
    if (!stored || !MoveFileExW(partial.c_str(), final_name.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return 5;
    }
    return 0;
}
