#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "velmora/commands/dispatcher.h"
#include "velmora/shell/asset_table.h"
#include "velmora/shell/bridge.h"

// The toolkit is kept out of this header: the application context builds on it without GTK or Win32 types.
#ifdef _WIN32
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): the name windows.h declares
struct HWND__;
#else
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming,modernize-use-using): GTK's names
typedef struct _GtkWindow GtkWindow;
#endif

namespace velmora::shell {

// The main window as the toolkit knows it: a GtkWindow, or a Win32 window handle.
#ifdef _WIN32
using NativeWindow = HWND__*;
#else
using NativeWindow = GtkWindow*;
#endif

struct ShellConfig {
    const AssetTable* page = nullptr;  // served under the local origin (kLocalOrigin)
    std::filesystem::path data_dir;    // the per-user data folder; the web view keeps its storage below it
    nlohmann::json page_config;        // exposed to the page as window.__VELMORA__.config
    // PEM certificates the web view accepts from `server_host` over https though no authority it knows
    // vouches for them (a test server's own); empty: none. The web view takes no extra authority, so these
    // are the server's own certificates. The GTK shell only.
    std::string extra_certificates_file;
    std::string server_host;
};

// Hands work to the UI thread's loop. Callable from any thread; work posted after the shell is gone is
// dropped.
class MainLoop {
  public:
    virtual ~MainLoop() = default;
    virtual void post(std::function<void()> work) = 0;
};

// The desktop shell: one undecorated window labelled "main" with a web view (WebKitGTK, or WebView2 on
// Windows) showing the page table, the script bridge, and the "event" and "window" plug-ins. Everything but
// events() and main_loop() belongs to the main thread.
class Shell {
  public:
    explicit Shell(ShellConfig config);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    [[nodiscard]] Bridge& bridge();
    // Delivers events to the page's listeners; callable from any thread.
    [[nodiscard]] commands::EventSink& events();
    [[nodiscard]] MainLoop& main_loop();
    // The main window while it exists, for dialogs; nullptr before run() made it and after it is gone.
    [[nodiscard]] NativeWindow main_window() const;

    // Opens the window and runs the main loop until the window is gone, then runs the plug-ins' exit hooks.
    // Returns 0; when the window or web view cannot be made, writes "erro ao rodar aplicação" and the cause
    // to the standard error stream and returns 101 (on Windows after a message box that tells the player).
    [[nodiscard]] int run();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The URL opener plug-in ("opener"): open_url hands http, https, mailto and tel addresses to the desktop's
// default handler; reveal_item_in_dir opens the folder holding a path.
[[nodiscard]] Plugin make_opener_plugin();

// The dialog plug-in ("dialog"): message boxes (alert, and OK / Cancel for confirm) and the folder or file
// chooser, parented to the shell's main window.
[[nodiscard]] Plugin make_dialog_plugin(Shell& shell);

}  // namespace velmora::shell
