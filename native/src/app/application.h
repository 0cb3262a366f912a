#pragma once

#include <asio/thread_pool.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "velmora/commands/dispatcher.h"
#include "velmora/shell/shell.h"

namespace velmora::app {

// What the page sees as window.__VELMORA__.config.
[[nodiscard]] nlohmann::json page_config();

// The application context: the async run-time's pool, the shell with its plug-ins and the command
// dispatcher. Built and run on the main thread.
class Application {
  public:
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs until the main window is gone; returns the process exit code (0, or 101 when the start failed).
    [[nodiscard]] int run();

  private:
    std::unique_ptr<asio::thread_pool> pool_;
    shell::Shell shell_;
    commands::CommandDispatcher dispatcher_;
    int exit_code_ = 0;
};

}  // namespace velmora::app
