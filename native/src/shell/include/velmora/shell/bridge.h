#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velmora/commands/dispatcher.h"

namespace velmora::shell {

using commands::CommandReply;
using commands::ReplyCallback;

// The origin of the launcher's own pages: a scheme of its own under WebKitGTK; under WebView2, whose custom
// schemes are not secure contexts, a ".localhost" host that never reaches the network.
#ifdef _WIN32
inline constexpr std::string_view kLocalOrigin = "http://velmora.localhost";
#else
inline constexpr std::string_view kLocalOrigin = "velmora://localhost";
#endif
// The label of the one window; the grants are bound to it.
inline constexpr std::string_view kMainWindowLabel = "main";

[[nodiscard]] CommandReply resolved(const nlohmann::json& value);
[[nodiscard]] CommandReply rejected(std::string_view text);

// "scheme://host[:port]" of an address, lower-cased scheme; empty when the address has none.
[[nodiscard]] std::string origin_of(std::string_view uri);

// One plug-in operation. `reply` must be called exactly once, from any thread.
using PluginOperation = std::function<void(const nlohmann::json& args, ReplyCallback reply)>;

// A plug-in is a named table of operations plus an optional hook run when the application ends.
struct Plugin {
    std::string name;
    std::map<std::string, PluginOperation, std::less<>> operations;
    std::function<void()> on_exit;
};

// Which plug-in operations a page may call: bound to a window label and to the local origin only.
class Permissions {
  public:
    // The grants of the launcher's main window.
    [[nodiscard]] static Permissions launcher_grants();

    void grant(std::string_view window_label, std::string_view plugin, std::string_view operation);
    [[nodiscard]] bool allows(std::string_view window_label, std::string_view origin, std::string_view plugin,
                              std::string_view operation) const;

  private:
    std::set<std::tuple<std::string, std::string, std::string>, std::less<>> grants_;
};

// Who made a page call.
struct Caller {
    std::string_view window_label;
    std::string_view origin;
    commands::WindowControl& window;
};

// Routes every page call: "plugin:<name>|<operation>" to a registered plug-in after the permission check,
// anything else to the native command handler. Used on the main thread only; replies may come from any
// thread, so the caller hands them to its own loop.
class Bridge {
  public:
    // Returns false when it does not know the command.
    using CommandHandler = std::function<bool(std::string_view name, const nlohmann::json& args,
                                              commands::WindowControl& window, ReplyCallback reply)>;

    explicit Bridge(Permissions permissions);

    // Plug-ins keep their registration order; their exit hooks run in that order.
    void add_plugin(Plugin plugin);
    void set_command_handler(CommandHandler handler);

    void invoke(const Caller& caller, std::string_view command, const nlohmann::json& args,
                ReplyCallback reply);

    // Runs every plug-in's exit hook once.
    void run_exit_hooks();

  private:
    Permissions permissions_;
    std::vector<Plugin> plugins_;
    CommandHandler command_handler_;
    bool exited_ = false;
};

// The event plug-in ("event"): listening is checked here and kept in the page; emit and emit_to send the
// page's own event to `events`.
[[nodiscard]] Plugin make_event_plugin(commands::EventSink& events);

// True for the addresses the URL opener may hand to the desktop: http, https, mailto and tel.
[[nodiscard]] bool is_openable_url(std::string_view url);

}  // namespace velmora::shell
