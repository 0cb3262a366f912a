#include "velmora/commands/dispatcher.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cmath>
#include <exception>
#include <optional>
#include <sstream>

namespace velmora::commands {

namespace {

using nlohmann::json;

constexpr std::string_view kVerifyAndUpdate = "verificar_e_atualizar_jogo";
constexpr std::string_view kStartGame = "executar_jogo";
constexpr std::string_view kMinimize = "minimizar_launcher";
constexpr std::string_view kClose = "fechar_launcher";

CommandReply resolved(const std::string& text) {
    return {true, json(text).dump()};
}
CommandReply rejected(const std::string& text) {
    return {false, json(text).dump()};
}
CommandReply resolved_null() {
    return {true, "null"};
}
CommandReply from_outcome(const Outcome& outcome) {
    return outcome.ok() ? resolved(outcome.text()) : rejected(outcome.text());
}

std::string format_float(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16) {
        std::ostringstream out;
        out.precision(17);
        out << value << ".0";
        return out.str();
    }
    return json(value).dump();
}

// How the JSON reader names a value that should have been a string.
std::string unexpected_type(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_unsigned:
        case json::value_t::number_integer:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + format_float(value.get<double>()) + "`";
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// Decodes the named string argument, or gives the rejection text for it.
std::optional<std::string> string_argument(std::string_view command, const json& args, const char* name,
                                           std::string& error) {
    if (!args.is_object() || !args.contains(name)) {
        error = invalid_args_text(command, name,
                                  "command " + std::string(command) + " missing required key " + name);
        return std::nullopt;
    }
    const json& value = args.at(name);
    if (!value.is_string()) {
        error = invalid_args_text(command, name,
                                  "invalid type: " + unexpected_type(value) + ", expected a string");
        return std::nullopt;
    }
    return value.get<std::string>();
}

// Replies exactly once: with the job's outcome, or, if the job is dropped before it runs (the pool is
// stopping), with the cancellation text.
class BackgroundReply {
  public:
    explicit BackgroundReply(ReplyCallback reply) : reply_(std::move(reply)) {}
    BackgroundReply(const BackgroundReply&) = delete;
    BackgroundReply& operator=(const BackgroundReply&) = delete;
    ~BackgroundReply() {
        if (reply_) {
            send(rejected("Erro em background: task was cancelled"));
        }
    }
    void send(CommandReply reply) {
        if (auto callback = std::exchange(reply_, nullptr)) {
            callback(std::move(reply));
        }
    }

  private:
    ReplyCallback reply_;
};

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view argument,
                              std::string_view description) {
    std::string text = "invalid args `";
    text.append(argument).append("` for command `").append(command).append("`: ").append(description);
    return text;
}

CommandDispatcher::CommandDispatcher(CommandSettings settings, asio::thread_pool& pool, EventSink& events)
    : settings_(std::move(settings)), pool_(pool), events_(events) {}

bool CommandDispatcher::dispatch(std::string_view name, const json& args, WindowControl& window,
                                 ReplyCallback reply) {
    if (name == kVerifyAndUpdate) {
        verify_and_update(args, std::move(reply));
    } else if (name == kStartGame) {
        start_game(args, reply);
    } else if (name == kMinimize) {
        window.minimize();
        reply(resolved_null());
    } else if (name == kClose) {
        window.request_close();
        reply(resolved_null());
    } else {
        return false;
    }
    return true;
}

void CommandDispatcher::verify_and_update(const json& args, ReplyCallback reply) {
    std::string error;
    auto game_dir = string_argument(kVerifyAndUpdate, args, "gameDir", error);
    if (!game_dir) {
        reply(rejected(error));
        return;
    }
    auto game_id = string_argument(kVerifyAndUpdate, args, "gameId", error);
    if (!game_id) {
        reply(rejected(error));
        return;
    }

    auto background = std::make_shared<BackgroundReply>(std::move(reply));
    asio::post(pool_, [background, settings = settings_.patch, &events = events_, dir = std::move(*game_dir),
                       id = std::move(*game_id)]() {
        try {
            const patcher::ProgressSink progress = [&events](const patcher::PatchProgress& event) {
                // Progress is fire and forget: a failed delivery never changes the run.
                try {
                    events.emit("patcher-progress", patcher::to_json(event));
                } catch (...) {
                }
            };
            background->send(from_outcome(patcher::run_patch(settings, dir, id, progress)));
        } catch (const std::exception& fault) {
            background->send(rejected(std::string("Erro em background: task panicked with message \"") +
                                      fault.what() + "\""));
        } catch (...) {
            background->send(rejected("Erro em background: task panicked"));
        }
    });
}

void CommandDispatcher::start_game(const json& args, const ReplyCallback& reply) {
    std::string error;
    auto game_dir = string_argument(kStartGame, args, "gameDir", error);
    auto login = game_dir ? string_argument(kStartGame, args, "l2Login", error) : std::nullopt;
    auto token = login ? string_argument(kStartGame, args, "l2Token", error) : std::nullopt;
    if (!token) {
        reply(rejected(error));
        return;
    }
    reply(from_outcome(game::start_game(*game_dir, *login, *token, settings_.game)));
}

}  // namespace velmora::commands
