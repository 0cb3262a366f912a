// The Windows shell: one Win32 window hosting a WebView2 controller. WebView2 objects live on the UI thread;
// work that ends elsewhere comes back through a queue drained on a private window message.
#include <winsock2.h>
// winsock2.h before windows.h
#include <windows.h>
// windows.h before the shell's headers
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "com.h"
#include "injected_scripts.h"
#include "velmora/app/config.h"
#include "velmora/commands/arguments.h"
#include "velmora/platform/console.h"
#include "velmora/platform/memory.h"
#include "velmora/platform/system_error.h"
#include "velmora/platform/utf8_path.h"
#include "velmora/shell/asset_handler.h"
#include "velmora/shell/event_batch.h"
#include "velmora/shell/shell.h"
#include "win32_text.h"

namespace velmora::shell {

namespace {

using win32::ComRef;
using win32::CoTaskText;
using win32::make_handler;
using win32::utf8_from_wide;
using win32::wide_from_utf8;

// At 144 DPI, for example, place_window turns 1180 x 720 into 1770 x 1080 physical pixels. The
// creation call passes these numbers unscaled, so the window has its real size only after
// place_window.
constexpr int kWindowWidth = 1180;  // device-independent pixels
constexpr int kWindowHeight = 720;
// The DPI at which one device-independent pixel is one physical pixel. It is the divisor for the
// window size and for the scale factor told to the page.
constexpr UINT kDefaultDpi = 96;
constexpr const wchar_t* kWindowClass = L"VelmoraLauncherWindow";
constexpr const wchar_t* kEntryUri = L"http://velmora.localhost/";
constexpr const wchar_t* kRequestFilter = L"http://velmora.localhost/*";
// WM_APP opens the range Windows leaves to applications, so this number cannot clash with a system
// message.
constexpr UINT kRunQueuedMessage = WM_APP + 1;
// Timer ids belong to the window. Setting a timer again under the same id replaces the running
// one, and both timers rely on that.
constexpr UINT_PTR kEventTimer = 1;
constexpr UINT_PTR kQuietTimer = 2;
// A popup without caption or sizing border: the page fills the whole window and has to offer its
// own drag area, see start_dragging.
constexpr DWORD kWindowStyle = WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU;
// Returned by the loader when no WebView2 Runtime is installed.
constexpr HRESULT kNoRuntime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

using CreateEnvironmentFunction =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// Gives the system's message with the code in brackets, or the code alone when the system has no
// text for it: E_FAIL without a message becomes "HRESULT 0x80004005". The longest code text is 18
// characters, well within the buffer.
std::string hresult_text(HRESULT result) {
    std::string text = platform::system_message(static_cast<int>(result));
    std::array<char, 32> code{};
    std::snprintf(code.data(), code.size(), "HRESULT 0x%08lX", static_cast<unsigned long>(result));
    return text.empty() ? std::string(code.data()) : text + " (" + code.data() + ")";
}

// The folder of the running program: the loader is shipped beside it and loaded from there only.
std::filesystem::path program_folder() {
    // GetModuleFileNameW cuts a path that does not fit and then returns the full buffer size. A
    // length below the size therefore means the whole path arrived; otherwise the buffer doubles,
    // 260 to 520 and so on, and the call is repeated.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return std::filesystem::path(path).parent_path();
}

// The web view's own data (local storage, cache): %LOCALAPPDATA%\com.velmora.launcher\EBWebView. The store
// files stay in the roaming folder.
std::filesystem::path web_view_data_folder() {
    PWSTR folder = nullptr;
    std::filesystem::path base;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder))) {
        base = folder;
    }
    // The caller has to free this buffer whether or not the call succeeded; freeing null does
    // nothing.
    CoTaskMemFree(folder);
    return base / std::string(config::kIdentifier) / "EBWebView";
}

// Work handed to the UI thread from any thread. The state outlives the shell, so that work posted by a pool
// thread after the window is gone finds that out and is dropped.
class WindowPoster final : public MainLoop {
  public:
    WindowPoster() = default;
    WindowPoster(const WindowPoster&) = delete;
    WindowPoster& operator=(const WindowPoster&) = delete;
    ~WindowPoster() override { close(); }

    void post(std::function<void()> work) override {
        const std::lock_guard lock(state_->mutex);
        // After close() the work is dropped without a word to the poster, so nobody may wait for
        // posted work to have run.
        if (state_->closed) {
            return;
        }
        state_->queue.push_back(std::move(work));
        // One wake message covers everything queued before the next drain: three posts in a row
        // send one message. If PostMessageW fails, woken stays false and the next post tries
        // again.
        if (state_->window != nullptr && !state_->woken) {
            state_->woken = PostMessageW(state_->window, kRunQueuedMessage, 0, 0) != FALSE;
        }
    }

    // UI thread: the window that drains the queue; work posted before it existed runs now.
    void open(HWND window) {
        // post() sends no wake while there is no window, so the message goes out here in any case.
        // If nothing is queued, the drain simply finds an empty queue.
        const std::lock_guard lock(state_->mutex);
        state_->window = window;
        state_->woken = PostMessageW(window, kRunQueuedMessage, 0, 0) != FALSE;
    }

    // UI thread: the window is gone; later work is dropped.
    void close() {
        // Runs both when the window is destroyed and from the destructors; a second call changes
        // nothing.
        const std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->window = nullptr;
        state_->queue.clear();
    }

    // UI thread: runs what is queued now; work queued meanwhile waits for the next wake.
    void drain() {
        // The queue is swapped out under the lock and run without it, because work may itself call
        // post() and the mutex is not recursive. As the batch is local, drain can also be entered
        // again while one piece of work runs a modal message loop.
        std::deque<std::function<void()>> ready;
        {
            const std::lock_guard lock(state_->mutex);
            ready.swap(state_->queue);
            // Cleared under the same lock as the swap: a post that comes after it finds woken
            // false and sends a fresh message, so no work is left without a wake.
            state_->woken = false;
        }
        // A close() made by one of these pieces does not stop the ones after it, since they have
        // already left the queue. Work must therefore check for itself that the window or web view
        // still exists.
        for (auto& work : ready) {
            work();
        }
    }

  private:
    struct State {
        std::mutex mutex;
        std::deque<std::function<void()>> queue;
        HWND window = nullptr;
        bool woken = false;
        bool closed = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The request path of an address on the local origin ("/assets/a.png"), without query and fragment.
std::string local_path_of(std::string_view uri) {
    const std::string origin = origin_of(uri);
    // An empty result stands for "not the local origin"; on_web_resource_requested then leaves the
    // request alone.
    if (origin != kLocalOrigin) {
        return {};
    }
    std::string_view rest = uri.substr(uri.find("://") + 3);
    const std::size_t slash = rest.find('/');
    // An address that ends at the host gives "/", so a local address does not give the empty text
    // kept for foreign ones. "/assets/a.png?v=2#top" is cut to "/assets/a.png".
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    return std::string(rest.substr(0, rest.find_first_of("?#")));
}

}  // namespace

// The shell's state and its event sink and window control in one object. The window's user data,
// the web view's handlers and the plugins all hold its address, so it is neither copied nor moved.
struct Shell::Impl final : commands::EventSink, commands::WindowControl {
    explicit Impl(ShellConfig shell_config) : config(std::move(shell_config)) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // Queued work captures this object, so the queue is closed and emptied before the members are
    // destroyed.
    ~Impl() override { loop.close(); }

    // --- commands::EventSink: any thread.
    void emit(std::string_view event, std::string payload_json) override { events.push(event, payload_json); }
    // Like emit, it only adds to the batch and does not touch the web view. The batch's callback,
    // given where events is declared, brings the delivery to the UI thread.
    void emit_payload(std::string_view event, commands::EventPayload payload) override {
        events.push(event, payload);
    }

    // --- commands::WindowControl: UI thread.
    void minimize() override {
        if (window != nullptr) {
            ShowWindow(window, SW_MINIMIZE);
        }
    }
    // Posted, not destroyed on the spot: the request may come from a page call, and the web view's
    // handler has to return before WM_CLOSE tears the web view down.
    void request_close() override {
        if (window != nullptr) {
            PostMessageW(window, WM_CLOSE, 0, 0);
        }
    }

    // UI thread: a delivery is due once EventBatch::kFrame has passed since the last one.
    void schedule_events() {
        // This runs as posted work, so the window may have gone since it was queued.
        if (window == nullptr) {
            return;
        }
        const auto delay = events.delivery_delay(std::chrono::steady_clock::now());
        if (delay.count() <= 0) {
            deliver_events();
        } else {
            // Scheduling again before the timer fires restarts it under the same id, so at most
            // one delivery timer is pending.
            SetTimer(window, kEventTimer, static_cast<UINT>(delay.count()), nullptr);
        }
    }

    // UI thread: the events waiting go to the page in one web message {"events": [...]}: at most one
    // delivery's worth (the rest follow a frame later), or all of them before a reply.
    void deliver_events(std::size_t max_events = EventBatch::kMaxPerDelivery) {
        const std::string batch = events.take(max_events);
        if (events.waiting() > 0) {
            schedule_events();
        }
        // The batch has already left the queue here, so events taken while there is no web view
        // are dropped, not kept for later.
        if (batch.empty() || !web_view) {
            return;
        }
        // The batch is a complete JSON array and goes in as it is, without quoting.
        post_json("{\"events\":" + batch + "}");
        // Restarted by every delivery: it fires once deliveries have been quiet for a while.
        SetTimer(window, kQuietTimer,
                 static_cast<UINT>(std::chrono::milliseconds(EventBatch::kQuiet).count()), nullptr);
    }

    // Quietly does nothing once the web view is gone, which lets a late answer reach this point
    // without harm.
    void post_json(const std::string& json) const {
        if (web_view) {
            web_view->PostWebMessageAsJson(wide_from_utf8(json).c_str());
        }
    }

    // UI thread: the answer to the page's call `id`, after the events sent before it.
    void answer(std::int64_t id, const CommandReply& reply) {
        // The largest count lifts the limit per delivery, so nothing emitted before the reply is
        // left for a later frame. A page that awaits the call has by then been sent those events.
        deliver_events(std::numeric_limits<std::size_t>::max());
        // Gives, for example, {"id":7,"ok":true,"value":null}. value_json is put in unquoted, so
        // it must itself be valid JSON and not empty.
        post_json("{\"id\":" + std::to_string(id) + ",\"ok\":" + (reply.resolved ? "true" : "false") +
                  ",\"value\":" + reply.value_json + "}");
    }

    bool create_window(std::string& error);
    void place_window();
    void start_web_view();
    void on_controller(ComRef<ICoreWebView2Controller> made);
    void add_scripts_then_navigate(std::vector<std::string> scripts, std::size_t next);
    void fail_start(std::string error, HRESULT cause);
    HRESULT on_web_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    static HRESULT on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
    static HRESULT on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    Plugin window_plugin();

    // config.page must not be null once the web view starts; run() checks this before it creates
    // the window, and the request handler then uses it without a test.
    ShellConfig config;
    Bridge bridge{Permissions::launcher_grants()};
    WindowPoster loop;
    // Declared after loop because its callback posts there: members are built in this order and
    // destroyed in reverse, so loop is there for as long as events is.
    EventBatch events{[this] { loop.post([this] { schedule_events(); }); }};
    // Set when creation returns and null again after WM_DESTROY. The other methods read null as
    // "no window to act on".
    HWND window = nullptr;
    // Loaded by start_web_view and kept loaded until the process ends.
    HMODULE loader = nullptr;
    ComRef<ICoreWebView2Environment> environment;
    ComRef<ICoreWebView2Controller> controller;
    ComRef<ICoreWebView2> web_view;
    std::string start_error;  // set when the web view could not be made
    // Lets run() choose the text of the message box: a missing runtime gets instructions, any
    // other cause gets the error itself.
    HRESULT start_cause = S_OK;
};

// The common end of every start failure. The first error is kept, since later ones may only follow
// from it. Destroying the window leads through WM_DESTROY to PostQuitMessage, which ends the loop
// in run(), where start_error is reported. It may be called before that loop has begun; the quit
// request then waits for it.
void Shell::Impl::fail_start(std::string error, HRESULT cause) {
    if (start_error.empty()) {
        start_error = std::move(error);
        start_cause = cause;
    }
    if (window != nullptr) {
        DestroyWindow(window);
    }
}

// On failure it returns false with error filled in, and run() goes straight to its clean-up
// without entering the message loop.
bool Shell::Impl::create_window(std::string& error) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &Impl::window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    // The small icon is loaded apart at the size the system uses for it, so Windows need not
    // shrink the large one.
    window_class.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                         GetSystemMetrics(SM_CXSMICON),
                                                         GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // Black fills the window until the web view has drawn over it.
    window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    window_class.lpszClassName = kWindowClass;
    if (RegisterClassExW(&window_class) == 0) {
        error =
            "cannot register the window class: " + platform::system_error_text(platform::last_system_error());
        return false;
    }
    const std::wstring title = wide_from_utf8(config::kProductName);
    // The taskbar button comes from WS_EX_APPWINDOW; the system menu gives Minimise and Close.
    window = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, title.c_str(), kWindowStyle, CW_USEDEFAULT,
                             CW_USEDEFAULT, kWindowWidth, kWindowHeight, nullptr, nullptr, instance, this);
    if (window == nullptr) {
        error =
            "cannot create the main window: " + platform::system_error_text(platform::last_system_error());
        return false;
    }
    // The DPI and monitor can be asked for only once the window exists, so size and place are
    // corrected here, while it is still hidden.
    place_window();
    loop.open(window);
    return true;
}

// 1180 x 720 device-independent pixels at the window's DPI, centred on the work area of its monitor (its
// top-left corner kept inside the work area when the window is the larger).
void Shell::Impl::place_window() {
    // GetDpiForWindow returns 0 when it fails; the lower bound keeps the DPI handed on from here
    // above zero.
    const UINT dpi = std::max<UINT>(GetDpiForWindow(window), 1);
    RECT frame{0, 0, MulDiv(kWindowWidth, static_cast<int>(dpi), kDefaultDpi),
               MulDiv(kWindowHeight, static_cast<int>(dpi), kDefaultDpi)};
    // The call widens the rectangle by whatever frame the style has, which can make left and top
    // negative. Width and height are therefore taken as differences, not from right and bottom.
    AdjustWindowRectExForDpi(&frame, kWindowStyle, FALSE, WS_EX_APPWINDOW, dpi);
    const auto width = static_cast<int>(frame.right - frame.left);
    const auto height = static_cast<int>(frame.bottom - frame.top);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    // For a window 1180 wide on a work area 1920 wide, the left edge is (1920 - 1180) / 2 = 370
    // from the area's own left. A wider window would give a negative offset, which is raised to 0.
    const int x =
        static_cast<int>(work.left) + std::max(0, (static_cast<int>(work.right - work.left) - width) / 2);
    const int y =
        static_cast<int>(work.top) + std::max(0, (static_cast<int>(work.bottom - work.top) - height) / 2);
    SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Starts a chain of callbacks: loader, environment, controller, scripts, first navigation. It
// returns before the chain is through, and the later steps arrive while run() pumps messages.
// Every step that fails ends in fail_start.
void Shell::Impl::start_web_view() {
    const std::filesystem::path loader_path = program_folder() / L"WebView2Loader.dll";
    // With a full path, this flag makes Windows look for the loader's own dependencies in the
    // loader's folder first, not in the program's search order.
    loader = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader == nullptr) {
        // Read at once, because any further system call could replace the last error.
        const int code = platform::last_system_error();
        fail_start(
            "cannot load " + platform::utf8_from_path(loader_path) + ": " + platform::system_error_text(code),
            HRESULT_FROM_WIN32(static_cast<DWORD>(code)));
        return;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): GetProcAddress's untyped result
    const auto create = reinterpret_cast<CreateEnvironmentFunction>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create == nullptr) {
        fail_start("WebView2Loader.dll lacks CreateCoreWebView2EnvironmentWithOptions", E_NOINTERFACE);
        return;
    }
    const std::wstring data_folder = web_view_data_folder().wstring();
    auto on_environment = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                       IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [this](HRESULT result, ICoreWebView2Environment* made) -> HRESULT {
            // The handler returns S_OK even on failure: the return value goes to the web view,
            // while fail_start has already recorded the error for run().
            if (FAILED(result) || made == nullptr) {
                fail_start("cannot create the WebView2 environment: " + hresult_text(result), result);
                return S_OK;
            }
            // The pointer is only lent for the callback, so a reference of our own is kept. It
            // makes the controller now and the responses to page requests later.
            environment = ComRef<ICoreWebView2Environment>::share(made);
            auto on_made = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                [this](HRESULT made_result, ICoreWebView2Controller* made_controller) -> HRESULT {
                    if (FAILED(made_result) || made_controller == nullptr) {
                        fail_start("cannot create the WebView2 controller: " + hresult_text(made_result),
                                   made_result);
                        return S_OK;
                    }
                    on_controller(ComRef<ICoreWebView2Controller>::share(made_controller));
                    return S_OK;
                });
            const HRESULT started = environment->CreateCoreWebView2Controller(window, on_made.get());
            // A failure can show in two places: here when the request is refused at once, or in
            // the handler when creation fails later.
            if (FAILED(started)) {
                fail_start("cannot create the WebView2 controller: " + hresult_text(started), started);
            }
            return S_OK;
        });
    // The null arguments ask for the installed runtime and default options. A runtime that is not
    // installed comes back as kNoRuntime, for which start_failure_text has its own message.
    const HRESULT started = create(nullptr, data_folder.c_str(), nullptr, on_environment.get());
    if (FAILED(started)) {
        fail_start("cannot create the WebView2 environment: " + hresult_text(started), started);
    }
}

void Shell::Impl::on_controller(ComRef<ICoreWebView2Controller> made) {
    // The user may have closed the window while the controller was being made. It has no owner
    // then, so it is closed at once.
    if (window == nullptr) {
        made->Close();
        return;
    }
    controller = std::move(made);
    if (FAILED(controller->get_CoreWebView2(web_view.put())) || !web_view) {
        fail_start("the WebView2 controller has no web view", E_FAIL);
        return;
    }
    RECT client{};
    GetClientRect(window, &client);
    // Any WM_SIZE before this moment was ignored for want of a controller, so the first bounds are
    // set by hand.
    controller->put_Bounds(client);

    ComRef<ICoreWebView2Settings> settings;
    // The settings are not vital: if they cannot be had, the web view goes on with its defaults.
    if (SUCCEEDED(web_view->get_Settings(settings.put())) && settings) {
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_AreDefaultScriptDialogsEnabled(FALSE);
        // Page calls arrive as web messages and events and replies leave as web messages, so the
        // bridge depends on this setting.
        settings->put_IsWebMessageEnabled(TRUE);
#ifdef VELMORA_TEST_SHELL
        settings->put_AreDevToolsEnabled(TRUE);
#else
        settings->put_AreDevToolsEnabled(FALSE);
#endif
        // A runtime without this later interface gives an empty reference, and the browser's
        // shortcut keys then stay as they are.
        if (const auto keys = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
            keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        }
    }

    // Each registration overwrites the token. That is enough, as no handler is removed on its own;
    // they stay until the controller is closed.
    EventRegistrationToken token{};
    // The web view raises WebResourceRequested only for addresses that match a filter; without
    // this line the page's files would not be asked for here. Filter and handlers are in place
    // before the first navigation.
    web_view->AddWebResourceRequestedFilter(kRequestFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    web_view->add_WebResourceRequested(
        make_handler<ICoreWebView2WebResourceRequestedEventHandler,
                     IID_ICoreWebView2WebResourceRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                return on_web_resource_requested(args);
            })
            .get(),
        &token);
    web_view->add_WebMessageReceived(
        make_handler<ICoreWebView2WebMessageReceivedEventHandler,
                     IID_ICoreWebView2WebMessageReceivedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                return on_web_message(args);
            })
            .get(),
        &token);
    web_view->add_NavigationStarting(make_handler<ICoreWebView2NavigationStartingEventHandler,
                                                  IID_ICoreWebView2NavigationStartingEventHandler>(
                                         [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                             return on_navigation_starting(args);
                                         })
                                         .get(),
                                     &token);
    web_view->add_NewWindowRequested(make_handler<ICoreWebView2NewWindowRequestedEventHandler,
                                                  IID_ICoreWebView2NewWindowRequestedEventHandler>(
                                         [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                             return on_new_window(args);
                                         })
                                         .get(),
                                     &token);

    auto scripts = injected_scripts("/channel_webview2.js", config.page_config);
    if (!scripts) {
        fail_start(scripts.error(), E_FAIL);
        return;
    }
    add_scripts_then_navigate(std::move(*scripts), 0);
}

// Each script is added once the one before it is in place, and the page is opened after the last, so every
// document of the page gets them all before its own script.
void Shell::Impl::add_scripts_then_navigate(std::vector<std::string> scripts, std::size_t next) {
    // A script's completion can arrive after WM_DESTROY has released the web view; the chain then
    // stops.
    if (!web_view) {
        return;
    }
    // With two scripts the calls come with next 0, 1 and 2, and the third opens the page. An empty
    // list opens it at once.
    if (next == scripts.size()) {
        web_view->Navigate(kEntryUri);
        return;
    }
    // Converted before the handler is made, because the handler takes the whole vector with it by
    // move.
    const std::wstring text = wide_from_utf8(scripts[next]);
    auto on_added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                 IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        [this, scripts = std::move(scripts), next](HRESULT result, LPCWSTR) mutable -> HRESULT {
            if (FAILED(result)) {
                fail_start("cannot add the page's scripts: " + hresult_text(result), result);
                return S_OK;
            }
            add_scripts_then_navigate(std::move(scripts), next + 1);
            return S_OK;
        });
    const HRESULT added = web_view->AddScriptToExecuteOnDocumentCreated(text.c_str(), on_added.get());
    if (FAILED(added)) {
        fail_start("cannot add the page's scripts: " + hresult_text(added), added);
    }
}

// Answers requests to the local origin from the page table, with no server behind them. Each
// return gives S_OK; where no response was set, the web view handles the request in its own way.
HRESULT Shell::Impl::on_web_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComRef<ICoreWebView2WebResourceRequest> request;
    CoTaskText uri;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri.text)) ||
        uri.text == nullptr || !environment) {
        return S_OK;
    }
    const std::string address = utf8_from_wide(uri.text);
    const std::string path = local_path_of(address);
    if (path.empty()) {
        return S_OK;  // not the page's origin: left to the web view
    }
    AssetReply asset = serve_asset(*config.page, path);
    // A missing asset still gets a response of its own, a 404 with the error as plain text, so the
    // request does not go on to the network.
    const int status = asset.found ? 200 : 404;
    const std::string& body = asset.found ? asset.body : asset.error;
    const std::string type = asset.found ? asset.content_type : "text/plain; charset=utf-8";
    // SHCreateMemStream copies the bytes, so the stream stays valid after asset goes out of scope.
    ComRef<IStream> stream(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
    const std::wstring headers = wide_from_utf8("Content-Type: " + type);
    ComRef<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(environment->CreateWebResourceResponse(
            stream.get(), status, asset.found ? L"OK" : L"Not Found", headers.c_str(), response.put()))) {
        args->put_Response(response.get());
    }
    return S_OK;
}

// Turns one posted text into a bridge call. Anything that is not text, not a call or has no usable
// id is ignored without an answer, since there is no id to answer to.
HRESULT Shell::Impl::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    CoTaskText source;
    CoTaskText message;
    if (FAILED(args->get_Source(&source.text)) || FAILED(args->TryGetWebMessageAsString(&message.text)) ||
        source.text == nullptr || message.text == nullptr) {
        return S_OK;  // not a call: calls are posted as text
    }
    const std::string text = utf8_from_wide(message.text);
    auto call = commands::read_page_call(text);
    if (!call) {
        return S_OK;
    }
    // The id is the channel's, not the call's: read apart from the command and its arguments.
    const nlohmann::json envelope = nlohmann::json::parse(text, nullptr, false);
    // The parse above reports bad text by a discarded value, not an exception, and find on a value
    // that is not an object gives end(). This one test therefore covers both.
    const auto id = envelope.find("id");
    // The id must be a whole number: 7 is taken, "7" and 7.5 are not.
    if (id == envelope.end() || !id->is_number_integer()) {
        return S_OK;
    }
    const std::int64_t call_id = id->get<std::int64_t>();
    // Commands may finish on any thread, so the reply is posted to the UI thread, where the web
    // view may be used. Even a command that replies at once is answered in a later drain, not
    // inside this handler.
    ReplyCallback reply = [this, call_id](CommandReply result) {
        loop.post([this, call_id, result = std::move(result)] { answer(call_id, result); });
    };
    // The origin comes from the address the web view gives for the sender, not from the message
    // text, which the page writes itself.
    const std::string origin = origin_of(utf8_from_wide(source.text));
    bridge.invoke(Caller{kMainWindowLabel, origin, *this}, call->command, call->args, std::move(reply));
    return S_OK;
}

// Top-level navigations stay on the page's own origin.
HRESULT Shell::Impl::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    CoTaskText uri;
    // An address that cannot be read is cancelled like a foreign one. The shell's own first
    // navigation passes through this check too.
    if (FAILED(args->get_Uri(&uri.text)) || uri.text == nullptr ||
        origin_of(utf8_from_wide(uri.text)) != kLocalOrigin) {
        args->put_Cancel(TRUE);
    }
    return S_OK;
}

// No second window: web, mail and phone addresses go to the system's handler, anything else nowhere.
HRESULT Shell::Impl::on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
    // Set before the address is looked at, so the web view opens no window of its own whichever
    // way the rest goes.
    args->put_Handled(TRUE);
    CoTaskText uri;
    if (SUCCEEDED(args->get_Uri(&uri.text)) && uri.text != nullptr &&
        is_openable_url(utf8_from_wide(uri.text))) {
        ShellExecuteW(nullptr, L"open", uri.text, nullptr, nullptr, SW_SHOWNORMAL);
    }
    return S_OK;
}

LRESULT CALLBACK Shell::Impl::window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // The first message to carry the pointer given to CreateWindowExW; it is stored with the
    // window so later messages can find their object.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // The window member is filled in only when CreateWindowExW returns and is cleared in
    // WM_DESTROY. Messages sent during creation, and those after destruction such as WM_NCDESTROY,
    // therefore get the default treatment.
    if (self == nullptr || self->window != hwnd) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    return self->handle(message, wparam, lparam);
}

LRESULT Shell::Impl::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case kRunQueuedMessage:
            loop.drain();
            return 0;
        case WM_TIMER:
            if (wparam == kEventTimer) {
                // A Windows timer repeats until it is killed, so this makes it fire once.
                // deliver_events sets it again if events are left over.
                KillTimer(window, kEventTimer);
                deliver_events();
                return 0;
            }
            if (wparam == kQuietTimer) {
                // After a large burst of events, the memory it took in this process goes back to the system.
                KillTimer(window, kQuietTimer);
                if (events.take_large_burst_ended()) {
                    platform::release_free_memory();
                }
                return 0;
            }
            break;
        case WM_SIZE:
            // The window gets sizes before the controller is made; on_controller catches up with
            // the current one.
            if (controller) {
                RECT client{};
                GetClientRect(window, &client);
                controller->put_Bounds(client);
            }
            return 0;
        case WM_MOVE:
            if (controller) {
                // The web view places its own popups, such as drop-down lists, by screen position
                // and has to be told when the parent moves.
                controller->NotifyParentWindowPositionChanged();
            }
            return 0;
        case WM_DPICHANGED: {
            // Windows passes a rectangle already fitted to the new DPI. Using it keeps the window
            // under the pointer while it is dragged between monitors, and the WM_SIZE that follows
            // resizes the web view.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_CLOSE:
            // DestroyWindow sends WM_DESTROY before it returns, so a normal close and a failed
            // start share the same clean-up.
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            KillTimer(window, kEventTimer);
            KillTimer(window, kQuietTimer);
            // The order matters: the queue is closed first so that no new work is accepted, then
            // the controller is closed while the reference to it is still held. window is cleared
            // last because the timer calls need it.
            loop.close();
            if (controller) {
                controller->Close();
            }
            web_view.reset();
            controller.reset();
            window = nullptr;
            // Puts an end to the loop in run(). The case returns directly, as window is already
            // null and must not reach DefWindowProcW.
            PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Builds the table of window operations the page can call by name. The entries refer to this
// object, which also owns the bridge they are added to.
Plugin Shell::Impl::window_plugin() {
    Plugin plugin{"window", {}, {}};
    auto& ops = plugin.operations;
    // Wraps a function that reads one value from the window into a full operation: it rejects when
    // the window is gone and otherwise resolves with the value read.
    const auto query = [this](auto read) {
        return [this, read](const nlohmann::json&, const ReplyCallback& reply) {
            if (window == nullptr) {
                reply(rejected("window not found"));
                return;
            }
            reply(resolved(read(window)));
        };
    };
    // right and bottom lie just outside the rectangle, so the plain difference is the size, in
    // physical pixels.
    const auto size_of = [](const RECT& rect) {
        return nlohmann::json{{"width", rect.right - rect.left}, {"height", rect.bottom - rect.top}};
    };
    ops["title"] = query([](HWND) { return nlohmann::json(std::string(config::kProductName)); });
    ops["inner_size"] = query([size_of](HWND w) {
        RECT client{};
        GetClientRect(w, &client);
        return size_of(client);
    });
    ops["outer_size"] = query([size_of](HWND w) {
        RECT frame{};
        GetWindowRect(w, &frame);
        return size_of(frame);
    });
    const auto position = [](HWND w) {
        RECT frame{};
        GetWindowRect(w, &frame);
        return nlohmann::json{{"x", frame.left}, {"y", frame.top}};
    };
    // The window has no frame, so its client area starts at the window's own corner and one
    // function serves both names.
    ops["inner_position"] = query(position);
    ops["outer_position"] = query(position);
    // At 144 DPI this gives 144 / 96 = 1.5; the double in the divisor keeps the fraction.
    ops["scale_factor"] =
        query([](HWND w) { return nlohmann::json(GetDpiForWindow(w) / double{kDefaultDpi}); });
    ops["is_maximized"] = query([](HWND w) { return nlohmann::json(IsZoomed(w) != FALSE); });
    ops["is_minimized"] = query([](HWND w) { return nlohmann::json(IsIconic(w) != FALSE); });
    ops["is_focused"] = query([](HWND w) { return nlohmann::json(GetForegroundWindow() == w); });
    ops["is_visible"] = query([](HWND w) { return nlohmann::json(IsWindowVisible(w) != FALSE); });
    // The answers are fixed by the window's style, but they still go through query, so they too
    // are rejected once the window is gone.
    for (const char* never : {"is_decorated", "is_resizable", "is_fullscreen"}) {
        ops[never] = query([](HWND) { return nlohmann::json(false); });
    }
    for (const char* always : {"is_maximizable", "is_minimizable", "is_closable"}) {
        ops[always] = query([](HWND) { return nlohmann::json(true); });
    }
    // Windows moves the window while the button is held, as if the press were on a title bar. Started after
    // the web view's message handler has returned: the move runs a modal loop of its own.
    ops["start_dragging"] = [this](const nlohmann::json&, const ReplyCallback& reply) {
        // Answered before the move starts, because the page would otherwise wait until the drag is
        // over.
        reply(resolved(nullptr));
        loop.post([this] {
            // The button may have been released before the posted work runs. The high bit of the
            // key state is set while it is down; without this test the window could stick to a
            // pointer with no button held.
            if (window != nullptr && (GetKeyState(VK_LBUTTON) & 0x8000) != 0) {
                // The press left the mouse captured, and the move loop needs the mouse for itself.
                ReleaseCapture();
                // Does not return until the drag ends. Queued work still runs meanwhile, since the
                // move loop dispatches the wake message.
                SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
            }
        });
    };
    // A window that cannot be resized cannot be maximised either.
    ops["internal_toggle_maximize"] = [](const nlohmann::json&, const ReplyCallback& reply) {
        // Resolves with null and leaves the window as it is, so the page sees no error.
        reply(resolved(nullptr));
    };
    return plugin;
}

// The plugins are added once Impl is complete, because they keep references to it.
Shell::Shell(ShellConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
    impl_->bridge.add_plugin(make_event_plugin(*impl_));
    impl_->bridge.add_plugin(impl_->window_plugin());
}

// Defined here, where Impl is a complete type; the header's unique_ptr could not delete it
// otherwise.
Shell::~Shell() = default;

Bridge& Shell::bridge() {
    return impl_->bridge;
}
commands::EventSink& Shell::events() {
    return *impl_;
}
MainLoop& Shell::main_loop() {
    return impl_->loop;
}
// Null until run() has created the window, and null again after it is destroyed.
NativeWindow Shell::main_window() const {
    return impl_->window;
}

namespace {

// The text for the message box only. For a missing runtime the technical error is left out here,
// but run() still writes it to the error stream.
std::wstring start_failure_text(HRESULT cause, const std::string& error) {
    if (cause == kNoRuntime) {
        return wide_from_utf8(
            "O Velmora Launcher precisa do Microsoft Edge WebView2 Runtime, que não está instalado neste "
            "computador.\n\nBaixe-o gratuitamente na página da Microsoft "
            "https://developer.microsoft.com/microsoft-edge/webview2/ (opção \"Evergreen Bootstrapper\"), "
            "instale-o e abra o launcher de novo.");
    }
    return wide_from_utf8("Não foi possível abrir a janela do launcher.\n\n" + error);
}

}  // namespace

// Blocks until the window is gone, then gives 0 for a normal end or 101 for any error. The steps
// form one chain: the first that fails fills error and skips the rest.
int Shell::run() {
    platform::use_plain_utf8_output();
    std::string error;
    // WebView2 needs a single-threaded apartment with a message loop on the thread that uses it,
    // which is this one.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) {
        error = "cannot start COM: " + hresult_text(com);
    } else if (impl_->config.page == nullptr) {
        error = "no page table";
    } else if (impl_->create_window(error)) {
        impl_->start_web_view();
        // start_web_view can fail at once and destroy the window. The loop below then ends on the
        // quit message already waiting.
        if (impl_->window != nullptr) {
            ShowWindow(impl_->window, SW_SHOWNORMAL);
            UpdateWindow(impl_->window);
        }
        MSG message{};
        // GetMessageW gives 0 for WM_QUIT and -1 for an error, so the comparison with 0 ends the
        // loop in both cases.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        error = impl_->start_error;
    }
    // COM objects must be released before CoUninitialize. WM_DESTROY has usually let go of the
    // first two, but the environment is kept until here.
    impl_->web_view.reset();
    impl_->controller.reset();
    impl_->environment.reset();
    if (!error.empty()) {
        std::cerr << "erro ao rodar aplicação: " << error << std::endl;
        // A player who started the program from Explorer sees no error stream.
        MessageBoxW(nullptr, start_failure_text(impl_->start_cause, error).c_str(),
                    wide_from_utf8(config::kProductName).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    } else {
        // The exit hooks run only after a session that ended without an error.
        impl_->bridge.run_exit_hooks();
    }
    // Each successful CoInitializeEx, including one that returns S_FALSE, needs its own
    // CoUninitialize; a failed one must have none.
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    return error.empty() ? 0 : 101;
}

}  // namespace velmora::shell
