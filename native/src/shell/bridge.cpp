/*
 * Routes calls from a page to native code and decides which of them may run. A call with the
 * plug-in prefix is split into plug-in and operation, checked against the grants, then looked up
 * among the registered plug-ins; other calls need the local origin and go to the single command
 * handler. Both paths run through run_guarded, and refusals are sent through the same reply
 * callback as results. Plug-ins and the handler must therefore be registered before the calls that
 * need them. The address helpers here produce the normalized origin that the checks compare and
 * filter the links that may be opened.
 */
#include "velmora/shell/bridge.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "velmora/commands/background.h"

namespace velmora::shell {

namespace {

// The parameter is unsigned char because tolower is undefined for negative char values, which
// bytes beyond ASCII can be.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Yields nothing unless the text before the first colon starts with a letter and goes on with
// letters, digits, "+", "-" or "."; ":x" and "1a:x" have no scheme.
std::string_view scheme_of(std::string_view uri) {
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return {};
    }
    const std::string_view scheme = uri.substr(0, colon);
    const bool valid =
        std::isalpha(static_cast<unsigned char>(scheme.front())) != 0 &&
        std::ranges::all_of(scheme, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
        });
    return valid ? scheme : std::string_view{};
}

}  // namespace

CommandReply resolved(const nlohmann::json& value) {
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // would throw.
    return CommandReply{true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

CommandReply rejected(std::string_view text) {
    // The error text is sent as a JSON string, quoted and escaped, so the page parses failures the
    // same way as results.
    return CommandReply{
        false,
        nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

std::string origin_of(std::string_view uri) {
    const std::string_view scheme = scheme_of(uri);
    if (scheme.empty() || uri.substr(scheme.size(), 3) != "://") {
        return {};
    }
    const std::string_view rest = uri.substr(scheme.size() + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return lower(scheme) + "://" + lower(authority);
}

bool is_openable_url(std::string_view url) {
    const std::string scheme = lower(scheme_of(url));
    // Skips the scheme and its colon. The min keeps substr in range for an empty address, where
    // the scheme is empty and the offset would be 1.
    const std::string_view rest = url.substr(std::min(url.size(), scheme.size() + 1));
    if (scheme == "http" || scheme == "https") {
        return rest.substr(0, 2) == "//" && rest.size() > 2;
    }
    return (scheme == "mailto" || scheme == "tel") && !rest.empty();
}

// A grant only permits a call; the operation must also exist in a registered plug-in, or invoke
// answers "not found". A new plug-in operation that the page should reach needs an entry here too.
Permissions Permissions::launcher_grants() {
    Permissions permissions;
    const auto grant_all = [&](std::string_view plugin, std::initializer_list<std::string_view> operations) {
        for (const std::string_view operation : operations) {
            permissions.grant(kMainWindowLabel, plugin, operation);
        }
    };
    grant_all("event", {"emit", "emit_to", "listen", "unlisten"});
    // Read-only window queries, plus the two operations of a drag region.
    grant_all("window", {"title",
                         "inner_size",
                         "outer_size",
                         "inner_position",
                         "outer_position",
                         "scale_factor",
                         "theme",
                         "current_monitor",
                         "primary_monitor",
                         "available_monitors",
                         "is_maximized",
                         "is_minimized",
                         "is_focused",
                         "is_visible",
                         "is_decorated",
                         "is_resizable",
                         "is_maximizable",
                         "is_minimizable",
                         "is_closable",
                         "is_fullscreen",
                         "internal_toggle_maximize",
                         "start_dragging"});
    grant_all("app", {"version", "name", "identifier"});
    // A message box with OK / Cancel is the confirm replacement: it is the same "message" operation.
    grant_all("dialog", {"message", "open", "save"});
    grant_all("opener", {"open_url", "reveal_item_in_dir"});
    grant_all("store", {"load", "get_store", "get", "set", "delete", "has", "keys", "values", "entries",
                        "length", "clear", "reset", "reload", "save", "close"});
    grant_all("updater", {"check", "download", "install", "download_and_install"});
    return permissions;
}

void Permissions::grant(std::string_view window_label, std::string_view plugin, std::string_view operation) {
    grants_.emplace(std::string(window_label), std::string(plugin), std::string(operation));
}

bool Permissions::allows(std::string_view window_label, std::string_view origin, std::string_view plugin,
                         std::string_view operation) const {
    // An exact match, so the caller must pass an origin in the form origin_of returns, without
    // path or trailing slash.
    if (origin != kLocalOrigin) {
        return false;
    }
    return grants_.contains(
        std::make_tuple(std::string(window_label), std::string(plugin), std::string(operation)));
}

Bridge::Bridge(Permissions permissions) : permissions_(std::move(permissions)) {}

void Bridge::add_plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
}

// Replaces any earlier handler. While none is set, commands without the plug-in prefix are
// answered with "not found".
void Bridge::set_command_handler(CommandHandler handler) {
    command_handler_ = std::move(handler);
}

void Bridge::invoke(const Caller& caller, std::string_view command, const nlohmann::json& args,
                    ReplyCallback reply) {
    static constexpr std::string_view kPluginPrefix = "plugin:";
    if (command.starts_with(kPluginPrefix)) {
        const std::string_view target = command.substr(kPluginPrefix.size());
        const std::size_t bar = target.find('|');
        // "plugin:event|emit" leaves "event|emit", split at index 5 into "event" and "emit".
        // Without a bar the whole target is the plug-in name and the operation is empty, which no
        // launcher grant covers.
        const std::string_view plugin_name = bar == std::string_view::npos ? target : target.substr(0, bar);
        const std::string_view operation =
            bar == std::string_view::npos ? std::string_view{} : target.substr(bar + 1);
        // Checked before the lookup, so a page gets the same refusal for an ungranted operation
        // whether or not it exists.
        if (!permissions_.allows(caller.window_label, caller.origin, plugin_name, operation)) {
            reply(rejected("Command " + std::string(command) + " not allowed by ACL"));
            return;
        }
        // If two plug-ins share a name, the first registered one is used and the other is never
        // consulted.
        const auto plugin =
            std::ranges::find_if(plugins_, [&](const Plugin& p) { return p.name == plugin_name; });
        if (plugin != plugins_.end()) {
            if (const auto found = plugin->operations.find(operation); found != plugin->operations.end()) {
                commands::run_guarded(command, std::move(reply),
                                      [&](const ReplyCallback& answer) { found->second(args, answer); });
                return;
            }
        }
        // `reply` is still usable here, because the branch that moves it away returns.
        reply(rejected("Command " + std::string(command) + " not found"));
        return;
    }
    // The native commands start processes and write game folders: only the launcher's own page reaches them.
    if (caller.origin != kLocalOrigin) {
        reply(rejected("Command " + std::string(command) + " not allowed by ACL"));
        return;
    }
    commands::run_guarded(command, std::move(reply), [&](const ReplyCallback& answer) {
        // A handler that returns false must not have answered, since the rejection sent here would
        // be a second reply.
        if (!command_handler_ || !command_handler_(command, args, caller.window, answer)) {
            answer(rejected("Command " + std::string(command) + " not found"));
        }
    });
}

// The emit operations keep a reference to `events`, so the sink must outlive the returned plug-in
// and its copies.
Plugin make_event_plugin(commands::EventSink& events) {
    Plugin plugin{"event", {}, {}};
    // Listeners live in the page; the native side only checks that listening is allowed.
    plugin.operations["listen"] = [](const nlohmann::json&, const ReplyCallback& reply) {
        reply(resolved(nullptr));
    };
    plugin.operations["unlisten"] = [](const nlohmann::json&, const ReplyCallback& reply) {
        reply(resolved(nullptr));
    };
    const auto emit_from_page = [&events](const nlohmann::json& args, const ReplyCallback& reply) {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
            reply(rejected("invalid args `event` for command `emit`: missing required key event"));
            return;
        }
        // A missing payload is emitted as JSON null. The payload is passed on as serialized text,
        // not as a JSON value.
        events.emit(args["event"].get<std::string>(), args.value("payload", nlohmann::json()).dump());
        reply(resolved(nullptr));
    };
    plugin.operations["emit"] = emit_from_page;
    // The same function serves both names: a target given to emit_to is not read, and the event
    // goes to the same sink.
    plugin.operations["emit_to"] = emit_from_page;
    return plugin;
}

void Bridge::run_exit_hooks() {
    if (exited_) {
        return;
    }
    // Set before the loop, so a hook that leads back here returns at once instead of running the
    // hooks again.
    exited_ = true;
    for (const Plugin& plugin : plugins_) {
        if (plugin.on_exit) {
            plugin.on_exit();
        }
    }
}

}  // namespace velmora::shell
