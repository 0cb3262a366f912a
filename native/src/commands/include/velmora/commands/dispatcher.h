#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmora/commands/arguments.h"
#include "velmora/game/game_start.h"
#include "velmora/patcher/patch_run.h"

namespace asio {
class thread_pool;  // NOLINT(readability-identifier-naming): Asio's name
}

namespace velmora::commands {

// The window that made a call. The shell implements it; both operations are called on the main thread.
class WindowControl {
  public:
    virtual ~WindowControl() = default;
    // Minimises the window at once. Failures are dropped.
    virtual void minimize() = 0;
    // Posts a close request to the event loop, as the system's close command would. Failures are dropped.
    virtual void request_close() = 0;
};

// An event's payload written by the JSON library from a value, every character beyond ASCII as a \u escape
// (invalid UTF-8 in a text as U+FFFD): valid JSON by construction, so whoever delivers it takes it as it is
// instead of checking it again. A patch run sends tens of thousands of these.
class EventPayload {
  public:
    explicit EventPayload(const nlohmann::json& value);
    explicit EventPayload(const nlohmann::ordered_json& value);

    [[nodiscard]] const std::string& text() const& { return text_; }
    [[nodiscard]] std::string text() && { return std::move(text_); }

  private:
    std::string text_;
};

// Delivers an event to every listener of that name in the application. Callable from any thread; it hands the
// event over and returns without waiting for the page. `payload_json` is one JSON value as text.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // The same for a payload made from a value; a sink that does not tell them apart receives its text.
    virtual void emit_payload(std::string_view event, EventPayload payload) {
        emit(event, std::move(payload).text());
    }
};

// What the page's promise receives: resolved with `value` (a JSON value as text: a string, or "null"), or
// rejected with `value` as a plain string (JSON text of a string).
struct CommandReply {
    bool resolved = false;
    std::string value_json;

    friend bool operator==(const CommandReply&, const CommandReply&) = default;
};

// Called exactly once per dispatched call. Synchronous commands reply before dispatch() returns, on the
// caller's thread; the patch command replies later from a pool thread, so the shell must hand the reply to
// its main loop.
using ReplyCallback = std::function<void(CommandReply)>;

struct CommandSettings {
    patcher::RunSettings patch;  // patch server base, wait limit, redirects
    game::StartSettings game;    // runner, spawner
};

// Routes page calls of the launcher's native commands by exact, case-sensitive name: the four of the game
// and the window, and the player's hold on downloads: definir_limite_download (`bytesPerSecond`, 0 for no
// limit), pausar_download and retomar_download, which act on the run in progress and the runs after it.
class CommandDispatcher {
  public:
    // `pool` runs the blocking patch run; `events` receives "patcher-progress". Both must outlive the
    // dispatcher and every run it started.
    CommandDispatcher(CommandSettings settings, asio::thread_pool& pool, EventSink& events);

    // Returns false, without calling `reply`, when `name` is none of the commands: the shell then
    // rejects with "Command {name} not found". `args` is the call's argument object. Whatever a command
    // throws ends in a rejection (background.h), never leaves this call or the pool task.
    [[nodiscard]] bool dispatch(std::string_view name, const nlohmann::json& args, WindowControl& window,
                                ReplyCallback reply);

  private:
    void verify_and_update(const nlohmann::json& args, ReplyCallback reply);
    void start_game(const nlohmann::json& args, const ReplyCallback& reply);

    CommandSettings settings_;
    asio::thread_pool& pool_;
    EventSink& events_;
    std::shared_ptr<patcher::DownloadControl> control_;  // the speed limit and pause every run shares
};

}  // namespace velmora::commands
