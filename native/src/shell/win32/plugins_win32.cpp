// The URL opener and dialog plug-ins of the Windows shell: ShellExecuteW, MessageBoxW and the common item
// dialog.
#include <windows.h>
// windows.h before the shell's headers
#include <shellapi.h>
#include <shobjidl.h>

#include <filesystem>
#include <string>
#include <utility>

#include "com.h"
#include "velmora/app/config.h"
#include "velmora/platform/system_error.h"
#include "velmora/shell/shell.h"
#include "win32_text.h"

namespace velmora::shell {

namespace {

using win32::ComRef;
using win32::utf8_from_wide;
using win32::wide_from_utf8;

// Gives an empty text when args is not an object, lacks the name or holds another type there, so
// callers see a missing argument and an empty one alike. The presence test comes before the []
// because indexing a const json object with an absent key is undefined.
std::string string_arg(const nlohmann::json& args, const char* name) {
    if (args.is_object() && args.contains(name) && args[name].is_string()) {
        return args[name].get<std::string>();
    }
    return {};
}

// Counts nothing but a JSON true: a missing name, the number 1 and the text "true" all give false.
bool bool_arg(const nlohmann::json& args, const char* name) {
    return args.is_object() && args.contains(name) && args[name].is_boolean() && args[name].get<bool>();
}

// Hands an address or a folder to the program Windows has for it.
CommandReply shell_open(const std::wstring& target) {
    // The HINSTANCE it returns is no module handle but a number kept in a pointer type, hence the
    // cast before the comparison.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values up to 32 are errors; they are system error codes (ERROR_FILE_NOT_FOUND, ...).
    if (result <= 32) {
        return rejected(platform::system_error_text(static_cast<int>(result)));
    }
    return resolved(nullptr);
}

// The file system path of a dialog item as UTF-8, or an empty text when the item is null or has no
// such path. The holder frees the shell's text on both ways out.
std::string item_path(IShellItem* item) {
    win32::CoTaskText path;
    if (item == nullptr || FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path.text)) ||
        path.text == nullptr) {
        return {};
    }
    return utf8_from_wide(path.text);
}

// The folder, file or files the player picks; null when the dialog is cancelled.
nlohmann::json choose(HWND owner, const nlohmann::json& args, bool save) {
    // Both flags are dropped for a save dialog, so the multiple branch below can count on an open
    // dialog.
    const bool directory = !save && bool_arg(args, "directory");
    const bool multiple = !save && bool_arg(args, "multiple");
    ComRef<IFileDialog> dialog;
    const HRESULT made = save ? CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                 IID_IFileSaveDialog, reinterpret_cast<void**>(dialog.put()))
                              : CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                 IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put()));
    // The throw reaches the catch in make_dialog_plugin, which turns it into a rejected reply.
    if (FAILED(made) || !dialog) {
        throw std::runtime_error("cannot open the file dialog: " +
                                 platform::system_message(static_cast<int>(made)));
    }
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Added to the dialog's own options rather than replacing them; it limits the choice to items
    // with a file system path, which item_path asks for.
    options |= FOS_FORCEFILESYSTEM;
    if (directory) {
        options |= FOS_PICKFOLDERS;
    }
    if (multiple) {
        options |= FOS_ALLOWMULTISELECT;
    }
    dialog->SetOptions(options);
    if (const std::string title = string_arg(args, "title"); !title.empty()) {
        dialog->SetTitle(wide_from_utf8(title).c_str());
    }
    if (const std::string start = string_arg(args, "defaultPath"); !start.empty()) {
        const std::filesystem::path start_path = platform::path_from_utf8(start);
        std::error_code ec;
        // The error code overload reports a missing path as false instead of throwing. An existing
        // folder becomes the start folder; for C:\maps\a.zip, not a folder, the dialog starts in
        // C:\maps with a.zip as the name.
        const bool is_folder = std::filesystem::is_directory(start_path, ec);
        const std::filesystem::path folder = is_folder ? start_path : start_path.parent_path();
        ComRef<IShellItem> folder_item;
        // A bare name such as a.zip has no parent, and a parent that does not exist yields no
        // item; either way the dialog keeps its own start folder and the name is still filled in.
        if (!folder.empty() &&
            SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem,
                                                  reinterpret_cast<void**>(folder_item.put())))) {
            dialog->SetFolder(folder_item.get());
        }
        if (!is_folder && start_path.has_filename()) {
            dialog->SetFileName(start_path.filename().c_str());
        }
    }
    if (dialog->Show(owner) != S_OK) {
        return nullptr;
    }
    if (multiple) {
        // GetResults belongs to IFileOpenDialog, not to the IFileDialog held here. If it fails,
        // the result is an empty array; null is left to a dialog that ended without a choice.
        const auto open_dialog = dialog.as<IFileOpenDialog>(IID_IFileOpenDialog);
        ComRef<IShellItemArray> items;
        DWORD count = 0;
        nlohmann::json picked = nlohmann::json::array();
        if (open_dialog && SUCCEEDED(open_dialog->GetResults(items.put())) &&
            SUCCEEDED(items->GetCount(&count))) {
            for (DWORD i = 0; i < count; ++i) {
                ComRef<IShellItem> item;
                if (SUCCEEDED(items->GetItemAt(i, item.put()))) {
                    picked.push_back(item_path(item.get()));
                }
            }
        }
        return picked;
    }
    ComRef<IShellItem> item;
    if (FAILED(dialog->GetResult(item.put()))) {
        return nullptr;
    }
    return item_path(item.get());
}

}  // namespace

Plugin make_opener_plugin() {
    Plugin plugin{"opener", {}, {}};
    plugin.operations["open_url"] = [](const nlohmann::json& args, const ReplyCallback& reply) {
        const std::string url = string_arg(args, "url");
        if (!is_openable_url(url)) {
            reply(rejected("Not allowed to open url " + url));
            return;
        }
        reply(shell_open(wide_from_utf8(url)));
    };
    plugin.operations["reveal_item_in_dir"] = [](const nlohmann::json& args, const ReplyCallback& reply) {
        const std::string path = string_arg(args, "path");
        std::error_code ec;
        if (path.empty() || !std::filesystem::exists(platform::path_from_utf8(path), ec)) {
            reply(rejected("path not found: " + path));
            return;
        }
        // Opens the folder that holds the item: C:\maps\a.zip opens C:\maps.
        reply(shell_open(platform::path_from_utf8(path).parent_path().wstring()));
    };
    return plugin;
}

// The boxes and dialogs are modal loops of their own: they run after the web view's message handler has
// returned, from the shell's queue, and answer when they close.
Plugin make_dialog_plugin(Shell& shell) {
    Plugin plugin{"dialog", {}, {}};
    // OK only (alert), or OK / Cancel (confirm) when `buttons` is "OkCancel"; true for OK.
    plugin.operations["message"] = [&shell](const nlohmann::json& args, ReplyCallback reply) {
        // args is copied into the queued work because the reference it came in by may not outlive
        // this call.
        shell.main_loop().post([&shell, args, reply = std::move(reply)] {
            const bool ask = string_arg(args, "buttons") == "OkCancel";
            const std::string title = string_arg(args, "title");
            const int pressed =
                MessageBoxW(shell.main_window(), wide_from_utf8(string_arg(args, "message")).c_str(),
                            wide_from_utf8(title.empty() ? std::string(config::kProductName) : title).c_str(),
                            ask ? (MB_OKCANCEL | MB_ICONQUESTION) : (MB_OK | MB_ICONINFORMATION));
            // Closing an OK / Cancel box counts as Cancel and replies false; a box with OK alone
            // gives IDOK when it is closed.
            reply(resolved(pressed == IDOK));
        });
    };
    const auto chooser = [&shell](bool save) {
        return [&shell, save](const nlohmann::json& args, ReplyCallback reply) {
            shell.main_loop().post([&shell, save, args, reply = std::move(reply)] {
                // This runs from the shell's queue, with the window procedure below it on the
                // stack, so an exception from choose has to end here and become the reply.
                try {
                    reply(resolved(choose(shell.main_window(), args, save)));
                } catch (const std::exception& error) {
                    reply(rejected(error.what()));
                }
            });
        };
    };
    plugin.operations["open"] = chooser(false);
    plugin.operations["save"] = chooser(true);
    return plugin;
}

}  // namespace velmora::shell
