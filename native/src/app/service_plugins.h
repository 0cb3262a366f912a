#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "velmora/commands/dispatcher.h"
#include "velmora/shell/bridge.h"
#include "velmora/shell/shell.h"
#include "velmora/store/store_registry.h"
#include "velmora/updater/updater.h"

namespace velmora::app {

// The key-value store plug-in ("store"): every operation runs on `pool`; its exit hook writes every open
// store once more.
[[nodiscard]] shell::Plugin make_store_plugin(const std::shared_ptr<store::StoreRegistry>& registry,
                                              const asio::any_io_executor& pool);

// The self-updater plug-in ("updater"): check, download, install and download_and_install run on `pool`.
// Offers and downloads are kept by handle; download progress goes out as "updater://progress/<handle>".
// After a successful install the process ends at once with code 0, on the main loop.
[[nodiscard]] shell::Plugin make_updater_plugin(updater::Settings settings, asio::any_io_executor pool,
                                                commands::EventSink& events, shell::MainLoop& main_loop);

}  // namespace velmora::app
