#include "velmora/commands/background.h"

#include <asio/post.hpp>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace velmora::commands {

namespace {

CommandReply rejected(const std::string& text) {
    return {false, nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// Passes the first reply on and drops the rest; replies with the cancellation text when the work was
// dropped unrun. Work that ran may end without replying on purpose (an install ends the process).
class ReplyOnce {
  public:
    explicit ReplyOnce(ReplyCallback reply) : reply_(std::move(reply)) {}
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;
    ~ReplyOnce() {
        if (!ran_) {
            send(rejected("Erro em background: task was cancelled"));
        }
    }

    void mark_ran() { ran_ = true; }

    void send(CommandReply reply) {
        if (!sent_.exchange(true)) {
            reply_(std::move(reply));
        }
    }

  private:
    ReplyCallback reply_;
    std::atomic<bool> sent_{false};
    std::atomic<bool> ran_{false};
};

void guarded(std::string_view what, const std::shared_ptr<ReplyOnce>& once, const ReplyingWork& work) {
    once->mark_ran();
    const ReplyCallback reply = [once](CommandReply answer) { once->send(std::move(answer)); };
    std::string text;
    try {
        work(reply);
        return;
    } catch (const std::exception& fault) {
        text = std::string("Erro em background: task panicked with message \"") + fault.what() + "\"";
    } catch (...) {
        text = "Erro em background: task panicked";
    }
    // NOLINTNEXTLINE(modernize-use-std-print): GCC 12's library has no <print>
    std::fprintf(stderr, "velmora: %.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
                 text.c_str());
    once->send(rejected(text));
}

}  // namespace

void run_guarded(std::string_view what, ReplyCallback reply, const ReplyingWork& work) {
    guarded(what, std::make_shared<ReplyOnce>(std::move(reply)), work);
}

void run_in_background(const asio::any_io_executor& executor, std::string_view what, ReplyCallback reply,
                       ReplyingWork work) {
    auto once = std::make_shared<ReplyOnce>(std::move(reply));
    asio::post(executor,
               [once, what = std::string(what), work = std::move(work)] { guarded(what, once, work); });
}

}  // namespace velmora::commands
