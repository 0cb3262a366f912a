#pragma once

// The boundary no failure crosses: work handed to the async run-time or run for a page call ends in exactly
// one reply, whatever it throws. An exception becomes the rejection "Erro em background: ..." (and a line on
// the standard error stream) instead of ending the process, as it would on a pool thread.

#include <asio/any_io_executor.hpp>
#include <functional>
#include <string_view>

#include "velmora/commands/dispatcher.h"

namespace velmora::commands {

// Work that answers through the reply it is given, once, from any thread (or not at all, when it ends the
// process).
using ReplyingWork = std::function<void(const ReplyCallback& reply)>;

// Calls `work` now. If it throws before replying, `reply` receives the rejection; a second reply is dropped.
// `what` names the work in the log line ("updater.check").
void run_guarded(std::string_view what, ReplyCallback reply, const ReplyingWork& work);

// Runs `work` on `executor` under run_guarded(). When the executor drops it unrun (the pool is stopping),
// `reply` receives "Erro em background: task was cancelled".
void run_in_background(const asio::any_io_executor& executor, std::string_view what, ReplyCallback reply,
                       ReplyingWork work);

}  // namespace velmora::commands
