// The Windows launcher program, run whole under Wine: with the test stand-in for WebView2 beside it (the
// stand-in records what the shell asks of the web view and plays the page from a script), and with the SDK's
// own loader and no runtime, which must end the program with 101 and a message box.
#include <winsock2.h>
// winsock2.h before windows.h (Asio and cpp-httplib need it)
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WebView2.h"
#include "patch_fixture.h"
#include "velmora/platform/data_dir.h"
#include "velmora/shell/asset_handler.h"
#include "velmora/shell/page_assets.h"
#include "velmora/store/protection.h"
#include "velmora/store/store_registry.h"
#include "velmora/testing/start_record_win32.h"
#include "velmora/testing/temp_dir.h"

namespace {

using nlohmann::json;
using velmora::testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kOrigin = "http://velmora.localhost";
constexpr auto kRunLimit = std::chrono::seconds(120);

std::wstring wide(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end())).wstring();
}

std::string read_text(const fs::path& path) {
    std::ifstream input(path, std::ios::binary);
    std::ostringstream content;
    content << input.rdbuf();
    return content.str();
}

// Sets environment variables for the programs this test starts, and takes them back.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> values) {
        for (const auto& [name, value] : values) {
            names_.push_back(wide(name));
            SetEnvironmentVariableW(names_.back().c_str(), wide(value).c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (const std::wstring& name : names_) {
            SetEnvironmentVariableW(name.c_str(), nullptr);
        }
    }

  private:
    std::vector<std::wstring> names_;
};

struct Finished {
    DWORD exit_code = 0;
    bool timed_out = false;
    std::string error_stream;
};

// Starts `program` with its error stream in a file; `while_running` gets the process while it runs (it may
// end it). Waits for the end; a program that outlives the limit is ended and reported as timed out.
Finished run_program(const fs::path& program, const fs::path& folder,
                     const std::function<void(const PROCESS_INFORMATION&)>& while_running = {}) {
    const fs::path error_file = folder / "stderr.txt";
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE error_handle = CreateFileW(error_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = error_handle;
    startup.hStdError = error_handle;
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, folder.c_str(), &startup, &process);
    CloseHandle(error_handle);
    Finished finished;
    if (started == FALSE) {
        ADD_FAILURE() << "cannot start " << program.string() << ": error " << GetLastError();
        return finished;
    }
    if (while_running) {
        while_running(process);
    }
    const auto limit = static_cast<DWORD>(std::chrono::milliseconds(kRunLimit).count());
    if (WaitForSingleObject(process.hProcess, limit) != WAIT_OBJECT_0) {
        finished.timed_out = true;
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    GetExitCodeProcess(process.hProcess, &finished.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    finished.error_stream = read_text(error_file);
    return finished;
}

// One run of the test build of the launcher against the stand-in runtime, playing `steps`.
struct LauncherRun {
    Finished finished;
    std::vector<json> records;

    // The records of one kind, in order.
    [[nodiscard]] std::vector<json> of(const std::string& what) const {
        std::vector<json> found;
        std::ranges::copy_if(records, std::back_inserter(found),
                             [&](const json& r) { return r["what"] == what; });
        return found;
    }
    // Where the first record of a kind is; records.size() when there is none.
    [[nodiscard]] std::size_t index_of(const std::string& what) const {
        const auto found = std::ranges::find_if(records, [&](const json& r) { return r["what"] == what; });
        return static_cast<std::size_t>(found - records.begin());
    }
    // The answer the shell posted for call `id`.
    [[nodiscard]] json answer(std::int64_t id) const {
        for (const json& posted : of("posted")) {
            if (posted["message"].contains("id") && posted["message"]["id"] == id) {
                return posted["message"];
            }
        }
        return nullptr;
    }
};

LauncherRun run_launcher(const std::vector<std::string>& steps,
                         std::initializer_list<std::pair<std::string, std::string>> extra_environment = {}) {
    TempDir folder;
    const fs::path script = folder.path() / "script.txt";
    const fs::path record = folder.path() / "record.jsonl";
    {
        std::ofstream out(script, std::ios::binary);
        for (const std::string& step : steps) {
            out << step << '\n';
        }
    }
    const ScopedEnvironment standin{{"VELMORA_STANDIN_SCRIPT", script.string()},
                                    {"VELMORA_STANDIN_RECORD", record.string()}};
    const ScopedEnvironment extra(extra_environment);
    LauncherRun run;
    run.finished = run_program(VELMORA_TEST_LAUNCHER, folder.path());
    std::ifstream lines(record, std::ios::binary);
    for (std::string line; std::getline(lines, line);) {
        run.records.push_back(json::parse(line));
    }
    return run;
}

// What every run must show: the program ended by itself with 0, the script ran to its end, and the web view
// was only ever called on the UI thread and only through the methods the stand-in expects.
void expect_clean_run(const LauncherRun& run) {
    EXPECT_FALSE(run.finished.timed_out);
    EXPECT_EQ(run.finished.exit_code, 0U) << run.finished.error_stream;
    EXPECT_EQ(run.of("done").size(), 1U);
    EXPECT_TRUE(run.of("unexpected").empty()) << run.of("unexpected").front().dump();
    EXPECT_TRUE(run.of("timeout").empty());
    for (const json& record : run.records) {
        EXPECT_TRUE(record["ui_thread"].get<bool>()) << record.dump();
    }
}

std::string message_step(const std::string& source, const json& call) {
    return "message " + source + " " + call.dump();
}

json call(std::int64_t id, const std::string& command, const json& args = json::object()) {
    return {{"id", id}, {"cmd", command}, {"args", args}};
}

TEST(LauncherWindow, OpensTheUndecoratedCentredWindowWithTheWebViewLockedDownAndTheScriptsFirst) {
    const LauncherRun run = run_launcher({"window", "close"});
    expect_clean_run(run);

    const auto environments = run.of("environment");
    ASSERT_EQ(environments.size(), 1U);
    EXPECT_TRUE(environments[0]["browser_folder"].is_null());
    EXPECT_TRUE(
        environments[0]["user_data_folder"].get<std::string>().ends_with("\\com.velmora.launcher\\EBWebView"))
        << environments[0].dump();
    EXPECT_EQ(run.of("controller").at(0)["parent_is_window"], true);

    std::map<std::string, bool> settings;
    for (const json& setting : run.of("settings")) {
        settings[setting["name"]] = setting["value"];
    }
    const std::map<std::string, bool> expected_settings{
        {"AreDefaultContextMenusEnabled", false},
        {"IsStatusBarEnabled", false},
        {"IsZoomControlEnabled", false},
        {"AreBrowserAcceleratorKeysEnabled", false},
        {"AreDefaultScriptDialogsEnabled", false},
        {"IsWebMessageEnabled", true},
        {"AreDevToolsEnabled", true},  // a build for tests
    };
    EXPECT_EQ(settings, expected_settings);

    const auto filters = run.of("filter");
    ASSERT_EQ(filters.size(), 1U);
    EXPECT_EQ(filters[0]["uri"], "http://velmora.localhost/*");
    EXPECT_EQ(filters[0]["context"], static_cast<int>(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL));

    // Bridge, link handler, alert and confirm, drag region: all in place before the one navigation.
    const auto scripts = run.of("script");
    ASSERT_EQ(scripts.size(), 4U);
    const auto navigations = run.of("navigate");
    ASSERT_EQ(navigations.size(), 1U);
    EXPECT_EQ(navigations[0]["uri"], "http://velmora.localhost/");
    EXPECT_EQ(navigations[0]["scripts"], 4);
    EXPECT_LT(run.index_of("script"), run.index_of("navigate"));
    const std::string bridge = scripts[0]["text"];
    EXPECT_NE(bridge.find("window.chrome.webview"), std::string::npos);
    EXPECT_NE(bridge.find(R"("platform":"windows")"), std::string::npos);
    EXPECT_NE(bridge.find(R"("defaultGameRoot":"C:\\Games")"), std::string::npos);
    EXPECT_EQ(bridge.find("__VELMORA_CHANNEL__"), std::string::npos);
    EXPECT_EQ(bridge.find("__VELMORA_CONFIG__"), std::string::npos);
    EXPECT_NE(scripts[3]["text"].get<std::string>().find("data-drag-region"), std::string::npos);
    EXPECT_EQ(run.of("navigation").at(0)["cancelled"], false);

    // The window: no frame, no resizing, a taskbar button, Minimise and Close; 1180 x 720 at its DPI, centred
    // on its monitor's work area (its corner kept inside the work area when it is the larger).
    const auto windows = run.of("window");
    ASSERT_EQ(windows.size(), 1U);
    const json& window = windows[0];
    const auto style = window["style"].get<std::uint32_t>();
    EXPECT_EQ(style & (WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU),
              static_cast<DWORD>(WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU));
    EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME | WS_MAXIMIZEBOX), 0U);
    EXPECT_NE(window["ex_style"].get<std::uint32_t>() & WS_EX_APPWINDOW, 0U);
    EXPECT_EQ(window["title"], "Velmora Launcher");
    EXPECT_TRUE(window["icon"].get<bool>());
    EXPECT_TRUE(window["visible"].get<bool>());
    const int dpi = window["dpi"];
    const int width = MulDiv(1180, dpi, 96);
    const int height = MulDiv(720, dpi, 96);
    EXPECT_EQ(window["client"], json::array({width, height}));
    const auto work = window["work"].get<std::vector<int>>();
    const auto frame = window["frame"].get<std::vector<int>>();
    EXPECT_EQ(frame[0], work[0] + std::max(0, (work[2] - work[0] - width) / 2));
    EXPECT_EQ(frame[1], work[1] + std::max(0, (work[3] - work[1] - height) / 2));
    // The web view fills the client area.
    EXPECT_EQ(run.of("bounds").back()["rect"], json::array({0, 0, width, height}));
    EXPECT_EQ(run.of("controller_closed").size(), 1U);
}

TEST(LauncherWindow, AnswersEveryEmbeddedAssetWithItsTypeAndBytesAndOnlyForItsOwnOrigin) {
    const velmora::shell::AssetTable& table = velmora::shell::page_assets();
    std::vector<std::string> keys;
    for (const velmora::shell::AssetSlot& slot : table.slots) {
        if (!slot.key.empty()) {
            keys.emplace_back(slot.key);
        }
    }
    ASSERT_GT(keys.size(), 3U);
    std::vector<std::string> steps;
    for (const std::string& key : keys) {
        steps.push_back("request " + std::string(kOrigin) + key);
    }
    // The bare origin, a query, a missing image (the page entry answers it) and another origin.
    for (const char* extra : {"/", "/index.html?lang=en#top", "/assets/nao-existe.png"}) {
        steps.push_back("request " + std::string(kOrigin) + extra);
    }
    steps.emplace_back("request http://velmora.localhost.example/index.html");
    steps.emplace_back("close");
    const LauncherRun run = run_launcher(steps);
    expect_clean_run(run);

    const auto responses = run.of("response");
    ASSERT_EQ(responses.size(), keys.size() + 4);
    const auto hex = [](const std::string& bytes) {
        std::string text;
        for (const char c : bytes) {
            static constexpr char kDigits[] = "0123456789abcdef";
            text += kDigits[static_cast<unsigned char>(c) >> 4];
            text += kDigits[static_cast<unsigned char>(c) & 0x0F];
        }
        return text;
    };
    const velmora::shell::AssetReply index = velmora::shell::serve_asset(table, "/index.html");
    for (std::size_t i = 0; i < responses.size() - 1; ++i) {
        const json& response = responses[i];
        const std::string path = response["uri"].get<std::string>().substr(std::string(kOrigin).size());
        const velmora::shell::AssetReply expected =
            i < keys.size() ? velmora::shell::serve_asset(table, keys[i]) : index;
        ASSERT_TRUE(response["answered"].get<bool>()) << path;
        EXPECT_EQ(response["status"], 200) << path;
        EXPECT_EQ(response["headers"], "Content-Type: " + expected.content_type) << path;
        EXPECT_EQ(response["body_hex"], hex(expected.body)) << path;
    }
    // The filter keeps other hosts away from the shell: the web view fetches them itself.
    EXPECT_EQ(responses.back()["filtered"], false);
}

TEST(LauncherBridge, AnswersEachCallWithItsIdAndRefusesForeignPagesAndUngrantedOperations) {
    const std::string local = std::string(kOrigin) + "/index.html";
    const std::string foreign = "https://velmora.example/";
    const LauncherRun run = run_launcher({
        message_step(local, call(1, "plugin:window|inner_size")),
        message_step(local, call(2, "plugin:window|set_size", {{"width", 10}})),
        message_step(foreign, call(3, "minimizar_launcher")),
        message_step(foreign, call(4, "plugin:store|load", {{"path", "x.json"}})),
        message_step(local, call(5, "nao_existe")),
        "message " + local + " {not json",
        message_step(local, json{{"cmd", "minimizar_launcher"}}),  // no id: nothing to answer
        message_step(local, call(6, "plugin:event|emit", {{"event", "page-event"}, {"payload", {{"n", 1}}}})),
        "await 1",
        "await 2",
        "await 3",
        "await 4",
        "await 5",
        "await 6",
        "close",
    });
    expect_clean_run(run);

    const json size = run.answer(1);
    EXPECT_EQ(size["ok"], true);
    EXPECT_GT(size["value"]["width"].get<int>(), 0);
    const auto refused = [](const std::string& command) {
        return json{{"ok", false}, {"value", "Command " + command + " not allowed by ACL"}};
    };
    const auto without_id = [](json answer) {
        answer.erase("id");
        return answer;
    };
    EXPECT_EQ(without_id(run.answer(2)), refused("plugin:window|set_size"));
    EXPECT_EQ(without_id(run.answer(3)), refused("minimizar_launcher"));
    EXPECT_EQ(without_id(run.answer(4)), refused("plugin:store|load"));
    EXPECT_EQ(without_id(run.answer(5)), (json{{"ok", false}, {"value", "Command nao_existe not found"}}));
    EXPECT_EQ(without_id(run.answer(6)), (json{{"ok", true}, {"value", nullptr}}));
    // Six answers and the page's own event: the call without an id and the text that is no call got none.
    std::size_t answers = 0;
    json events = json::array();
    for (const json& posted : run.of("posted")) {
        if (posted["message"].contains("id")) {
            ++answers;
        } else {
            for (const json& event : posted["message"]["events"]) {
                events.push_back(event);
            }
        }
    }
    EXPECT_EQ(answers, 6U);
    EXPECT_EQ(events, json::array({json::array({"page-event", {{"n", 1}}})}));
}

TEST(LauncherBridge, APatchRunsProgressReachesThePageInOrderBeforeItsResult) {
    velmora::patcher::testing::PatchServer server;
    std::vector<velmora::patcher::testing::Entry> entries;
    for (int i = 0; i < 40; ++i) {
        entries.push_back({"system/file" + std::to_string(i) + ".dat", std::string(1000 + i, 'x')});
    }
    server.publish(entries);
    TempDir game;
    const std::string base = server.settings().server_base;
    const LauncherRun run = run_launcher(
        {
            message_step(std::string(kOrigin) + "/",
                         call(7, "verificar_e_atualizar_jogo",
                              {{"gameDir", game.path().string()},
                               {"gameId", velmora::patcher::testing::PatchServer::kGame}})),
            "await 7",
            "close",
        },
        {{"VELMORA_TEST_SERVER_BASE", base}});
    expect_clean_run(run);

    std::vector<std::uint32_t> percentages;
    std::size_t answered_at = 0;
    const auto posted = run.of("posted");
    for (std::size_t i = 0; i < posted.size(); ++i) {
        const json& message = posted[i]["message"];
        if (message.contains("id")) {
            EXPECT_EQ(message, (json{{"id", 7},
                                     {"ok", true},
                                     {"value", "Verificação concluída. 40 arquivo(s) atualizado(s)."}}));
            answered_at = i;
            continue;
        }
        EXPECT_EQ(answered_at, 0U) << "an event after the result";
        for (const json& event : message["events"]) {
            if (event[0] == "patcher-progress") {
                percentages.push_back(event[1]["percentage"]);
            }
        }
    }
    ASSERT_FALSE(percentages.empty());
    EXPECT_EQ(percentages.front(), 5U);
    EXPECT_EQ(percentages.back(), 100U);
    EXPECT_TRUE(std::ranges::is_sorted(percentages));
    EXPECT_GT(percentages.size(), 40U);  // one per file checked and one per file fetched, at least
    // Delivered in batches, not one web message per event.
    EXPECT_LT(posted.size(), percentages.size());
    EXPECT_EQ(velmora::patcher::testing::read_file(game.path() / "system/file39.dat"),
              std::string(1039, 'x'));
}

TEST(LauncherNavigation, LeavingThePageIsCancelledAndNewWindowsGoToTheSystemsHandler) {
    TempDir folder;
    const fs::path opened = folder.path() / "opened.bin";
    // The handler Windows starts for "https" addresses in this prefix: the recorder, for this test only.
    const std::wstring key = L"https\\shell\\open\\command";
    HKEY command_key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                              nullptr, &command_key, nullptr),
              ERROR_SUCCESS);
    std::wstring previous(1024, L'\0');
    auto previous_size = static_cast<DWORD>(previous.size() * sizeof(wchar_t));
    const bool had_previous =
        RegQueryValueExW(command_key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(previous.data()),
                         &previous_size) == ERROR_SUCCESS;
    const std::wstring command = L"\"" + fs::path(VELMORA_TEST_RECORDER).wstring() + L"\" \"%1\"";
    RegSetValueExW(command_key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));

    const LauncherRun run = run_launcher(
        {
            "navigate https://velmora.example/",
            "navigate http://velmora.localhost.example/",
            "navigate http://velmora.localhost/index.html#noticias",
            "new-window https://velmora.example/loja",
            "new-window file:///C:/windows/win.ini",
            "new-window javascript:alert(1)",
            "close",
        },
        {{"VELMORA_TEST_RECORD", opened.string()}});
    if (had_previous) {
        RegSetValueExW(command_key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(previous.data()),
                       previous_size);
    } else {
        RegDeleteValueW(command_key, nullptr);
    }
    RegCloseKey(command_key);
    expect_clean_run(run);

    std::vector<std::pair<std::string, bool>> navigations;
    for (const json& navigation : run.of("navigation")) {
        navigations.emplace_back(navigation["uri"], navigation["cancelled"]);
    }
    EXPECT_EQ(navigations, (std::vector<std::pair<std::string, bool>>{
                               {"http://velmora.localhost/", false},  // the shell's own start
                               {"https://velmora.example/", true},
                               {"http://velmora.localhost.example/", true},
                               {"http://velmora.localhost/index.html#noticias", false},
                           }));
    const auto new_windows = run.of("new_window");
    ASSERT_EQ(new_windows.size(), 3U);
    for (const json& request : new_windows) {
        EXPECT_EQ(request["handled"], true) << request.dump();
        EXPECT_EQ(request["new_window_given"], false) << request.dump();
    }
    // Only the web address reached the handler; ShellExecuteW may hand it over after a moment.
    const auto record = velmora::testing::wait_for_start_record(opened);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->arguments.back(), "https://velmora.example/loja");
}

TEST(LauncherExit, CloseEndsWithZeroAfterEveryOpenStoreIsWritten) {
    const std::string name = "shell-close-" + std::to_string(GetCurrentProcessId()) + ".json";
    const fs::path data_dir = velmora::platform::app_data_dir();
    fs::remove(data_dir / name);
    const std::string local = std::string(kOrigin) + "/";
    // Automatic writes off: only the exit hook can have written the file.
    const LauncherRun run = run_launcher({
        message_step(local,
                     call(1, "plugin:store|load", {{"path", name}, {"options", {{"autoSave", false}}}})),
        "await 1",
        message_step(local, call(2, "plugin:store|set",
                                 {{"rid", 1}, {"key", "velmora_session"}, {"value", {{"token", "t-1"}}}})),
        "await 2",
        message_step(local, call(3, "fechar_launcher")),
    });
    EXPECT_FALSE(run.finished.timed_out);
    EXPECT_EQ(run.finished.exit_code, 0U) << run.finished.error_stream;
    EXPECT_EQ(run.answer(1)["value"], 1);
    EXPECT_EQ(run.answer(2)["ok"], true);
    EXPECT_EQ(run.of("controller_closed").size(), 1U);

    asio::thread_pool pool{1};
    velmora::store::StoreRegistry::Settings settings;
    settings.base_dir = data_dir;
    settings.executor = pool.get_executor();
    settings.protector = velmora::store::make_platform_protector(data_dir);
    velmora::store::StoreRegistry stores(std::move(settings));
    const auto rid = stores.load(name);
    ASSERT_TRUE(rid.has_value());
    const auto value = stores.get(*rid, "velmora_session");
    ASSERT_TRUE(value.has_value() && value->has_value());
    EXPECT_EQ(**value, (json{{"token", "t-1"}}));
    fs::remove(data_dir / name);
}

// The message box of a failed start: the dialog window the process shows, with its text.
struct ShownBox {
    HWND window = nullptr;
    std::wstring text;
};

ShownBox find_box(DWORD process_id) {
    struct Search {
        DWORD process_id;
        ShownBox found;
    } search{process_id, {}};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s =
                reinterpret_cast<Search*>(data);  // NOLINT(performance-no-int-to-ptr): EnumWindows' context
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            std::wstring class_name(64, L'\0');
            class_name.resize(static_cast<std::size_t>(GetClassNameW(window, class_name.data(), 64)));
            if (owner != s->process_id || class_name != L"#32770") {
                return TRUE;
            }
            s->found.window = window;
            EnumChildWindows(
                window,
                [](HWND child, LPARAM text) -> BOOL {
                    // WM_GETTEXT: GetWindowTextW does not ask a window of another process for its text.
                    std::wstring part(2048, L'\0');
                    DWORD_PTR length = 0;
                    SendMessageTimeoutW(child, WM_GETTEXT, part.size(), reinterpret_cast<LPARAM>(part.data()),
                                        SMTO_ABORTIFHUNG, 5000, &length);
                    part.resize(static_cast<std::size_t>(length));
                    // NOLINTNEXTLINE(performance-no-int-to-ptr): EnumChildWindows' context
                    *reinterpret_cast<std::wstring*>(text) += part + L"\n";
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&s->found.text));
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The shipped program with the SDK's loader, where no WebView2 runtime is installed (as under Wine): the
// error stream gets the start failure, a message box tells the player what to install, and the exit code is
// 101 once the box is closed. The test reads the box and presses its OK button as a player would.
TEST(LauncherStart, WithoutTheRuntimeTellsThePlayerAndEndsWith101) {
    TempDir folder;
    ShownBox box;
    const Finished finished =
        run_program(VELMORA_LAUNCHER, folder.path(), [&](const PROCESS_INFORMATION& process) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Found once it shows its text: the dialog exists a moment before its controls are filled.
            while ((box.window == nullptr || box.text.find(L"WebView2") == std::wstring::npos) &&
                   std::chrono::steady_clock::now() < deadline &&
                   WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                box = find_box(process.dwProcessId);
            }
            if (box.window != nullptr) {
                PostMessageW(box.window, WM_COMMAND, IDOK, 0);
            }
        });
    ASSERT_NE(box.window, nullptr) << "no message box; error stream: " << finished.error_stream;
    EXPECT_FALSE(finished.timed_out);
    EXPECT_EQ(finished.exit_code, 101U);
    EXPECT_TRUE(finished.error_stream.starts_with(
        "erro ao rodar aplicação: cannot create the WebView2 environment: "))
        << finished.error_stream;
    EXPECT_NE(box.text.find(L"WebView2 Runtime"), std::wstring::npos) << fs::path(box.text).string();
    EXPECT_NE(box.text.find(L"https://developer.microsoft.com/microsoft-edge/webview2/"), std::wstring::npos);
    EXPECT_NE(box.text.find(L"não está instalado"), std::wstring::npos);
}

}  // namespace
