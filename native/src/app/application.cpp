#include "application.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "service_plugins.h"
#include "velmora/app/config.h"
#include "velmora/platform/data_dir.h"
#include "velmora/shell/page_assets.h"
#include "velmora/store/protection.h"
#include "velmora/store/store_registry.h"
#include "velmora/updater/updater.h"

namespace velmora::app {

namespace {

// How long the end of the process waits for background work (a patch run) before leaving without it.
constexpr auto kShutdownWait = std::chrono::seconds(2);

#ifdef _WIN32
constexpr std::string_view kPlatform = "windows";
std::string default_game_root() {
    return "C:\\Games";
}
#else
constexpr std::string_view kPlatform = "linux";
std::string default_game_root() {
    const char* home = std::getenv("HOME");
    return (home != nullptr && home[0] != '\0' ? std::string(home) : std::string()) + "/Games";
}
#endif

// A test build may be pointed at the tests' own server (a dev server on another port, or speaking TLS with
// the build folder's certificate); a shipped build reads nothing from the environment.
std::string test_override([[maybe_unused]] const char* name, std::string compiled) {
#ifdef VELMORA_TEST_SHELL
    if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') {
        return value;
    }
#endif
    return compiled;
}

std::string server_base() {
    return test_override("VELMORA_TEST_SERVER_BASE", config::server_base());
}

updater::Settings updater_settings() {
    updater::Settings settings = updater::Settings::defaults();
#ifdef VELMORA_TEST_SHELL
    // A test build checks the tests' own server, trusts the build folder's update key and may be built as the
    // next version, so that an update can be published, installed and checked end to end.
    settings.endpoint = server_base() + "/launcher/update.json";
#ifdef VELMORA_TEST_UPDATE_PUBKEY
    settings.public_key = VELMORA_TEST_UPDATE_PUBKEY;
#endif
#ifdef VELMORA_TEST_VERSION
    settings.current_version = VELMORA_TEST_VERSION;
#endif
#endif
    return settings;
}

commands::CommandSettings command_settings() {
    commands::CommandSettings settings;
    settings.patch.server_base = server_base();
    settings.patch.max_transfers = config::kMaxTransfers;
    settings.patch.manifest_public_key = config::kPatchPublicKey;
    settings.patch.extra_certificate_authorities = config::kExtraCaFile;
    return settings;
}

shell::ShellConfig shell_config() {
    shell::ShellConfig config;
    config.page = &shell::page_assets();
    config.data_dir = platform::app_data_dir();
    config.page_config = page_config();
    config.extra_certificates_file = config::kExtraCaFile;
    config.server_host = config::kServerHost;
    return config;
}

}  // namespace

nlohmann::json page_config() {
    return {
        {"apiBase", server_base()},
        {"portalUrl", test_override("VELMORA_TEST_PORTAL_URL", std::string(config::kPortalUrl))},
        {"siteUrl", std::string(config::kSiteUrl)},
        {"discordUrl", std::string(config::kDiscordUrl)},
        {"defaultGameRoot", default_game_root()},
        {"platform", std::string(kPlatform)},
    };
}

Application::Application()
    : pool_(std::make_unique<asio::thread_pool>()),
      shell_(shell_config()),
      dispatcher_(command_settings(), *pool_, shell_.events()) {
    // Plug-ins in their fixed order: URL opener, dialog, store, self-updater.
    shell_.bridge().add_plugin(shell::make_opener_plugin());
    shell_.bridge().add_plugin(shell::make_dialog_plugin(shell_));
    const std::filesystem::path data_dir = platform::app_data_dir();
    commands::EventSink& events = shell_.events();
    store::StoreRegistry::Settings store_settings;
    store_settings.base_dir = data_dir;
    store_settings.executor = pool_->get_executor();
    store_settings.protector = store::make_platform_protector(data_dir);
    store_settings.on_change = [&events](const nlohmann::json& payload) {
        events.emit(store::kChangeEvent, payload.dump());
    };
    shell_.bridge().add_plugin(make_store_plugin(
        std::make_shared<store::StoreRegistry>(std::move(store_settings)), pool_->get_executor()));
    shell_.bridge().add_plugin(
        make_updater_plugin(updater_settings(), pool_->get_executor(), events, shell_.main_loop()));
    shell_.bridge().set_command_handler([this](std::string_view name, const nlohmann::json& args,
                                               commands::WindowControl& window,
                                               commands::ReplyCallback reply) {
        return dispatcher_.dispatch(name, args, window, std::move(reply));
    });
}

Application::~Application() {
    // A patch run may still be downloading; the process must not hang on it after the window is gone.
    pool_->stop();
    std::mutex mutex;
    std::condition_variable joined_signal;
    bool joined = false;
    std::thread joiner([&] {
        pool_->join();
        const std::lock_guard lock(mutex);
        joined = true;
        joined_signal.notify_one();
    });
    std::unique_lock lock(mutex);
    if (!joined_signal.wait_for(lock, kShutdownWait, [&] { return joined; })) {
        std::fflush(nullptr);
        std::_Exit(exit_code_);
    }
    lock.unlock();
    joiner.join();
}

int Application::run() {
    exit_code_ = shell_.run();
    return exit_code_;
}

}  // namespace velmora::app
