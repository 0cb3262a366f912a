/*
 * Builds the two plug-ins through which the page reaches the key-value store and the self-updater.
 * Each fills a table of named operations whose handlers queue their work on the pool and answer
 * through the reply callback. The updater operations share one state object: check files an offer
 * under a new handle, download keeps the installer's bytes under that same handle, and install
 * needs both. download_and_install needs only the offer. A successful install sends no reply and
 * ends the process from the main loop instead.
 */
#include "service_plugins.h"

#ifndef _WIN32
#include <gio/gio.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velmora/commands/background.h"
#include "velmora/store/store_operations.h"

namespace velmora::app {

namespace {

#ifdef _WIN32
// The installer (NSIS, MSI) started through ShellExecuteW.
using DesktopInstallerLauncher = updater::ShellExecuteLauncher;
#else
// Hands the installer to the desktop's default handler for its file (a .deb opens in the package installer).
class DesktopInstallerLauncher final : public updater::InstallerLauncher {
  public:
    // Only `command.program` is used: its path is turned into a file URI, which GIO opens with the
    // default application. Success means the handler was started, not that the installation has
    // finished. The GFile, the URI and the GError are owned here and released by hand on both
    // paths.
    std::expected<void, std::string> launch(const updater::InstallerCommand& command) override {
        GFile* file = g_file_new_for_path(command.program.c_str());
        char* uri = g_file_get_uri(file);
        g_object_unref(file);
        GError* error = nullptr;
        const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
        g_free(uri);
        if (launched == FALSE) {
            // The message is copied into a std::string before g_error_free() releases the memory
            // it lives in. The fixed text covers a failure that set no GError.
            std::string text = error != nullptr ? error->message : "cannot start the installer";
            if (error != nullptr) {
                g_error_free(error);
            }
            return std::unexpected(std::move(text));
        }
        return {};
    }
};
#endif

// Offers and downloaded installers the page refers to by handle.
struct UpdaterState {
    explicit UpdaterState(updater::Settings settings) : updater(std::move(settings)) {}

    updater::Updater updater;
    // Guards `next_id`, `offers` and `downloads`. The operations call `updater` without holding
    // it, so a long download does not keep another operation from looking up its handle.
    std::mutex mutex;
    std::uint32_t next_id = 1;
    // Nothing erases an entry, so a handle stays usable after a failed download or install and the
    // page can try again with the same one.
    std::map<std::uint32_t, updater::UpdateOffer> offers;
    // Keyed by the handle of the offer the bytes were downloaded for, not by a handle of their
    // own.
    std::map<std::uint32_t, std::vector<std::byte>> downloads;
};

// Reads the handle from the call's arguments. Arguments that are not an object, a missing `rid`,
// and a string, negative or fractional `rid` all give an empty result, which the caller treats
// like an unknown handle.
std::optional<std::uint32_t> rid_of(const nlohmann::json& args) {
    if (args.is_object() && args.contains("rid") && args["rid"].is_number_unsigned()) {
        return args["rid"].get<std::uint32_t>();
    }
    return std::nullopt;
}

}  // namespace

shell::Plugin make_store_plugin(const std::shared_ptr<store::StoreRegistry>& registry,
                                const asio::any_io_executor& pool) {
    // The exit hook holds its own shared_ptr, as the operations do, so the registry lives for as
    // long as the plug-in or a queued task still refers to it.
    shell::Plugin plugin{"store", {}, [registry] { registry->save_all(); }};
    for (const char* operation : {"load", "get_store", "get", "set", "delete", "has", "keys", "values",
                                  "entries", "length", "clear", "reset", "reload", "save", "close"}) {
        // `operation` is captured as a pointer, which is sound because it points to a string
        // literal. A name that comes from a temporary string would have to be captured as a
        // std::string.
        plugin.operations[operation] = [registry, pool, operation](const nlohmann::json& args,
                                                                   commands::ReplyCallback reply) {
            // The arguments are copied into the task because the caller's reference may be gone
            // when the pool gets to it. The joined name, such as "store.get", is what the log line
            // shows if the work throws.
            commands::run_in_background(pool, std::string("store.") + operation, std::move(reply),
                                        [registry, operation, args](const commands::ReplyCallback& answer) {
                                            const auto result =
                                                store::run_store_operation(*registry, operation, args);
                                            answer(result.has_value() ? shell::resolved(result.value())
                                                                      : shell::rejected(result.error()));
                                        });
        };
    }
    return plugin;
}

shell::Plugin make_updater_plugin(updater::Settings settings, asio::any_io_executor pool,
                                  commands::EventSink& events, shell::MainLoop& main_loop) {
    // Shared by every handler and queued task, so a task still running on the pool keeps the state
    // alive even if the plug-in is destroyed first.
    auto state = std::make_shared<UpdaterState>(std::move(settings));
    shell::Plugin plugin{"updater", {}, {}};

    plugin.operations["check"] = [state, pool](const nlohmann::json&, commands::ReplyCallback reply) {
        commands::run_in_background(pool, "updater.check", std::move(reply),
                                    [state](const commands::ReplyCallback& answer) {
                                        // Three outcomes: a failed check rejects, a check without
                                        // an offer resolves with null, and an offer resolves with
                                        // its JSON plus `rid`.
                                        auto checked = state->updater.check();
                                        if (!checked.has_value()) {
                                            answer(shell::rejected(checked.error()));
                                            return;
                                        }
                                        if (!checked.value()) {
                                            answer(shell::resolved(nullptr));
                                            return;
                                        }
                                        // The JSON is taken before the offer is moved into the
                                        // map, since the moved-from offer can no longer be relied
                                        // on.
                                        nlohmann::json offer = checked.value()->to_json();
                                        const std::lock_guard lock(state->mutex);
                                        // Handles count up from 1, and each check that finds an
                                        // offer takes a new one: two such checks give 1 and 2 even
                                        // if both found the same update.
                                        const std::uint32_t rid = state->next_id++;
                                        state->offers.emplace(rid, std::move(*checked.value()));
                                        offer["rid"] = rid;
                                        answer(shell::resolved(offer));
                                    });
    };

    // Runs `work` on the pool for the offer named by `rid`, with its download progress sent as events.
    const auto with_offer = [state, pool, &events](auto work) {
        // The lookup happens on the calling thread, so an unknown handle is rejected without
        // queuing a task. `events` is held by reference and must outlive the plug-in's operations
        // and the tasks they queue.
        return [state, pool, &events, work](const nlohmann::json& args, commands::ReplyCallback reply) {
            const auto rid = rid_of(args);
            std::optional<updater::UpdateOffer> offer;
            if (rid) {
                const std::lock_guard lock(state->mutex);
                if (const auto found = state->offers.find(*rid); found != state->offers.end()) {
                    // Copied out under the lock, so the task works on its own offer and needs no
                    // lock while it runs.
                    offer = found->second;
                }
            }
            if (!offer) {
                reply(shell::rejected("update not found"));
                return;
            }
            commands::run_in_background(pool, "updater", std::move(reply),
                                        [state, &events, work, rid = *rid,
                                         offer = std::move(*offer)](const commands::ReplyCallback& answer) {
                                            const std::string event =
                                                "updater://progress/" + std::to_string(rid);
                                            const updater::DownloadEventHandler progress =
                                                [&events, event](const updater::DownloadEvent& e) {
                                                    events.emit(event, e.to_json().dump());
                                                };
                                            work(*state, rid, offer, progress, answer);
                                        });
        };
    };

    const auto end_process_after_install = [&main_loop] {
        // The installer runs on its own; the launcher ends at once, as a self-update requires.
        main_loop.post([] {
            // _Exit runs no destructors and no atexit handlers, and need not flush open streams,
            // so buffered output is written out first.
            std::fflush(nullptr);
            std::_Exit(EXIT_SUCCESS);
        });
    };

    plugin.operations["download"] =
        with_offer([](UpdaterState& s, std::uint32_t rid, const updater::UpdateOffer& offer,
                      const updater::DownloadEventHandler& progress, const commands::ReplyCallback& reply) {
            // The transfer runs without the lock; only storing the result takes it. A repeated
            // download replaces the bytes kept for the handle, and a failed one leaves the earlier
            // bytes in place.
            auto bytes = s.updater.download(offer, progress);
            if (!bytes.has_value()) {
                reply(shell::rejected(bytes.error()));
                return;
            }
            const std::lock_guard lock(s.mutex);
            s.downloads[rid] = std::move(bytes).value();
            reply(shell::resolved(nullptr));
        });
    plugin.operations["install"] =
        with_offer([end_process_after_install](
                       UpdaterState& s, std::uint32_t rid, const updater::UpdateOffer& offer,
                       const updater::DownloadEventHandler&, const commands::ReplyCallback& reply) {
            // The bytes are copied inside this short scope so that the lock is released before the
            // installer starts. The stored copy remains for another attempt.
            std::vector<std::byte> bytes;
            {
                const std::lock_guard lock(s.mutex);
                const auto found = s.downloads.find(rid);
                if (found == s.downloads.end()) {
                    reply(shell::rejected("the update has not been downloaded"));
                    return;
                }
                bytes = found->second;
            }
            DesktopInstallerLauncher launcher;
            const auto installed = s.updater.install(offer, bytes, launcher);
            if (!installed) {
                reply(shell::rejected(installed.error()));
                return;
            }
            // No reply is sent on success: the promise stays pending until the process ends.
            // run_in_background() accepts this because work that has run may finish without
            // answering.
            end_process_after_install();
        });
    plugin.operations["download_and_install"] =
        with_offer([end_process_after_install](
                       UpdaterState& s, std::uint32_t, const updater::UpdateOffer& offer,
                       const updater::DownloadEventHandler& progress, const commands::ReplyCallback& reply) {
            DesktopInstallerLauncher launcher;
            // Neither reads nor fills `downloads`, so no earlier download is needed and a later
            // install cannot use these bytes.
            const auto installed = s.updater.download_and_install(offer, progress, launcher);
            if (!installed) {
                reply(shell::rejected(installed.error()));
                return;
            }
            end_process_after_install();
        });
    return plugin;
}

}  // namespace velmora::app
