/*
 * Takes a page call by command name, does its work and answers with JSON text that either resolves
 * or rejects the call. Quick commands are answered before dispatch() returns. The verify command
 * instead posts a job to the pool, which sends progress events and replies when the patch run
 * ends. Both kinds share one download control, which is how a pause or a speed limit set by a
 * later call reaches a run already under way.
 */
#include "velmora/commands/dispatcher.h"

#include <asio/thread_pool.hpp>
#include <utility>

#include "velmora/commands/arguments.h"
#include "velmora/commands/background.h"

namespace velmora::commands {

namespace {

using nlohmann::json;

// Names are compared exactly, so these strings must stay equal to what the page sends.
constexpr std::string_view kVerifyAndUpdate = "verificar_e_atualizar_jogo";
constexpr std::string_view kStartGame = "executar_jogo";
constexpr std::string_view kMinimize = "minimizar_launcher";
constexpr std::string_view kClose = "fechar_launcher";
constexpr std::string_view kSetSpeedLimit = "definir_limite_download";
constexpr std::string_view kPause = "pausar_download";
constexpr std::string_view kResume = "retomar_download";

// Text that is not UTF-8 (a folder name in another encoding) is written with replacement characters.
CommandReply resolved(const std::string& text) {
    // Quotes and escapes the text as a JSON string: a"b goes out as "a\"b".
    return {true, json(text).dump(-1, ' ', false, json::error_handler_t::replace)};
}
CommandReply rejected(const std::string& text) {
    return {false, json(text).dump(-1, ' ', false, json::error_handler_t::replace)};
}
CommandReply resolved_null() {
    return {true, "null"};
}
CommandReply from_outcome(const Outcome& outcome) {
    return outcome.ok() ? resolved(outcome.text()) : rejected(outcome.text());
}

}  // namespace

// The control is held by shared pointer because each posted job keeps its own reference to it.
CommandDispatcher::CommandDispatcher(CommandSettings settings, asio::thread_pool& pool, EventSink& events)
    : settings_(std::move(settings)),
      pool_(pool),
      events_(events),
      control_(std::make_shared<patcher::DownloadControl>()) {}

bool CommandDispatcher::dispatch(std::string_view name, const json& args, WindowControl& window,
                                 ReplyCallback reply) {
    // False means the reply will never be called. A new command needs its name here and a branch
    // below: with the name alone it would fall into the last else and close the window.
    if (name != kVerifyAndUpdate && name != kStartGame && name != kMinimize && name != kClose &&
        name != kSetSpeedLimit && name != kPause && name != kResume) {
        return false;
    }
    // The work is called before run_guarded() returns, so capturing locals by reference is sound
    // here.
    run_guarded(name, std::move(reply), [&](const ReplyCallback& answer) {
        if (name == kVerifyAndUpdate) {
            verify_and_update(args, answer);
        } else if (name == kStartGame) {
            start_game(args, answer);
        } else if (name == kSetSpeedLimit) {
            const auto limit = decode_speed_limit_arguments(args);
            if (!limit) {
                answer(rejected(limit.error()));
                return;
            }
            control_->set_speed_limit(*limit);
            answer(resolved_null());
        } else if (name == kPause || name == kResume) {
            // One branch serves both names: pause passes true, resume false.
            control_->set_paused(name == kPause);
            answer(resolved_null());
        } else if (name == kMinimize) {
            window.minimize();
            answer(resolved_null());
        } else {
            window.request_close();
            answer(resolved_null());
        }
    });
    return true;
}

EventPayload::EventPayload(const nlohmann::json& value)
    : text_(value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)) {}

EventPayload::EventPayload(const nlohmann::ordered_json& value)
    : text_(value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace)) {}

void CommandDispatcher::verify_and_update(const json& args, ReplyCallback reply) {
    auto decoded = decode_verify_arguments(args);
    if (!decoded) {
        reply(rejected(decoded.error()));
        return;
    }
    // A new run starts unpaused; the speed limit stays as the page last set it.
    control_->set_paused(false);
    // The job may outlive this call, so it owns copies of the settings and arguments. The event
    // sink is only referenced and must outlive the job.
    run_in_background(
        pool_.get_executor(), kVerifyAndUpdate, std::move(reply),
        [settings = settings_.patch, control = control_, &events = events_,
         arguments = std::move(*decoded)](const ReplyCallback& answer) {
            // Progress is fire and forget: a failed delivery never changes the run.
            const auto emit = [&events](std::string_view name, const nlohmann::ordered_json& payload) {
                try {
                    events.emit_payload(name, EventPayload(payload));
                } catch (...) {  // NOLINT(bugprone-empty-catch): see above
                }
            };
            // Both sinks refer to the local emit, so they are valid only until run_patch()
            // returns.
            const patcher::ProgressSink progress = [&emit](const patcher::PatchProgress& event) {
                emit("patcher-progress",
                     patcher::to_json_value(event, patcher::ProgressJson::texts_and_keys));
            };
            const patcher::TransferSink transfer = [&emit](const patcher::TransferProgress& event) {
                emit("patcher-transfer", patcher::to_json_value(event));
            };
            // The captured settings are const inside the job, so the per-run fields are set on a
            // copy.
            patcher::RunSettings run_settings = settings;
            run_settings.trust_check_records = arguments.quick_check;
            run_settings.control = control;
            answer(from_outcome(
                patcher::run_patch(run_settings, arguments.game_dir, arguments.game_id, progress, transfer)));
        });
}

void CommandDispatcher::start_game(const json& args, const ReplyCallback& reply) {
    const auto decoded = decode_start_game_arguments(args);
    if (!decoded) {
        reply(rejected(decoded.error()));
        return;
    }
    // Runs on the calling thread, which waits until the start has succeeded or failed.
    reply(from_outcome(game::start_game(decoded->game_dir, decoded->login, decoded->token, settings_.game)));
}

}  // namespace velmora::commands
