// The boundary no failure crosses (background.h) and the reading of page calls from outside text.

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/commands/arguments.h"
#include "velmora/commands/background.h"

namespace velmora::commands {
namespace {

using nlohmann::json;

// A rejection travels as JSON text, so the plain message is dumped as a JSON string: it gains
// outer quotes, and a quote inside it, as in message "1e999", is written with a backslash before
// it.
CommandReply rejection(const std::string& text) {
    return {false, json(text).dump()};
}

// Every reply, from whichever thread it comes.
class Replies {
  public:
    // The callback keeps a bare pointer to this object, so a Replies has to outlive every thread
    // that may still call it.
    ReplyCallback callback() {
        return [this](CommandReply reply) {
            const std::lock_guard lock(mutex_);
            replies_.push_back(std::move(reply));
            changed_.notify_all();
        };
    }
    // Hands back all replies held at that moment, so comparing with a one-element vector also
    // catches a second reply. If none comes within 30 seconds the result is empty and the
    // comparison fails instead of the test hanging.
    std::vector<CommandReply> wait_for_one() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !replies_.empty(); });
        return replies_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CommandReply> replies_;
};

// Each case runs twice, once through run_guarded and once through run_in_background, and has to
// give the same single reply both ways.
TEST(Boundary, WhatWorkThrowsBecomesOneRejectionAndALogLine) {
    struct Case {
        const char* name;
        ReplyingWork work;
        CommandReply expected;
    };
    const std::vector<Case> cases = {
        {"standard exception", [](const ReplyCallback&) { throw std::out_of_range("1e999"); },
         rejection("Erro em background: task panicked with message \"1e999\"")},
        {"anything else", [](const ReplyCallback&) { throw 42; },
         rejection("Erro em background: task panicked")},
        {"thrown after replying: the reply stands",
         [](const ReplyCallback& reply) {
             // Replying before the throw means the boundary must not add a rejection of its own.
             // The log line is still expected, since the check on the log below runs for all the
             // cases.
             reply({true, "\"done\""});
             throw std::runtime_error("late");
         },
         CommandReply{true, "\"done\""}},
    };
    for (const auto& c : cases) {
        // On the caller's thread, as the bridge calls a command.
        Replies now;
        ::testing::internal::CaptureStderr();
        // The capture surrounds this call alone, so the log line has to be written before
        // run_guarded returns.
        run_guarded("test.work", now.callback(), c.work);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(now.wait_for_one(), std::vector<CommandReply>{c.expected}) << c.name;
        // Only the prefix is compared, because the text after it differs: a standard exception
        // adds its message, while a thrown 42 has none to add.
        EXPECT_TRUE(log.starts_with("velmora: test.work failed: Erro em background: task panicked")) << log;

        // On a pool thread, where an escaping exception would end the process.
        asio::thread_pool pool{1};
        Replies later;
        run_in_background(pool.get_executor(), "test.work", later.callback(), c.work);
        // Once the pool is joined the work has ended, so a second reply sent by it would already
        // be in the list compared below.
        pool.join();
        EXPECT_EQ(later.wait_for_one(), std::vector<CommandReply>{c.expected}) << c.name;
    }
}

TEST(Boundary, WorkDroppedUnrunIsCancelledAndWorkThatRanMayStaySilent) {
    Replies dropped;
    {
        asio::thread_pool pool{1};
        // A stopped pool takes new work but does not run it. The work is destroyed with the pool,
        // at the latest at the end of this block, and that destruction has to produce the
        // rejection. For this reason the reply is awaited after the block, and `dropped` is
        // declared before it.
        pool.stop();
        pool.join();
        run_in_background(pool.get_executor(), "test.work", dropped.callback(), [](const ReplyCallback&) {});
    }
    EXPECT_EQ(dropped.wait_for_one(),
              std::vector<CommandReply>{rejection("Erro em background: task was cancelled")});

    // An install ends the process instead of replying: nothing is sent for it.
    bool replied = false;
    asio::thread_pool pool{1};
    run_in_background(
        pool.get_executor(), "test.work", [&replied](const CommandReply&) { replied = true; },
        [](const ReplyCallback&) {});
    // After the join no pool thread is left, so `replied` can be read without a lock, and a late
    // cancellation reply can no longer come.
    pool.join();
    EXPECT_FALSE(replied);
}

TEST(PageCall, ReadsCallsAndRefusesWhatIsNoCall) {
    const auto call =
        read_page_call(R"({"cmd":"executar_jogo","args":{"gameDir":"C:\\Jogos","l2Login":"a"}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->command, "executar_jogo");
    EXPECT_EQ(call->args, (json{{"gameDir", "C:\\Jogos"}, {"l2Login", "a"}}));
    // A call without `args` reads as an empty object rather than null, so a command that takes no
    // arguments can leave the key out.
    EXPECT_EQ(read_page_call(R"({"cmd":"fechar_launcher"})")->args, json::object());

    // In order: no JSON at all, JSON that is no object, a `cmd` that is no string, no `cmd`, a
    // number too large for a double, and well-formed JSON nested 100000 arrays deep. The last has
    // to come back as a refusal too, not exhaust the stack.
    for (const std::string& text : {std::string("not json"), std::string("[1]"), std::string(R"({"cmd":7})"),
                                    std::string(R"({"args":{}})"), std::string(R"({"cmd":"x","args":1e999})"),
                                    R"({"cmd":"plugin:store|set","args":{"value":)" +
                                        std::string(100000, '[') + std::string(100000, ']') + "}}"}) {
        EXPECT_FALSE(read_page_call(text)) << text.substr(0, 40);
    }
}

// Keys the command does not know, such as `extra`, are ignored, and a missing `quickCheck` counts
// as false. Missing or mistyped required keys give an error text naming the key and the command.
TEST(CommandArguments, DecodesFieldsOrGivesTheRejectionText) {
    const auto verify = decode_verify_arguments({{"gameDir", "/g"}, {"gameId", "lineage2_h5"}, {"extra", 1}});
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->game_dir, "/g");
    EXPECT_EQ(verify->game_id, "lineage2_h5");
    EXPECT_FALSE(verify->quick_check);
    // Only a true `quickCheck` asks for the start-up check; anything else is the full one.
    for (const auto& [value, quick] :
         std::vector<std::pair<json, bool>>{{true, true}, {false, false}, {"true", false}, {1, false}}) {
        EXPECT_EQ(
            decode_verify_arguments({{"gameDir", "/g"}, {"gameId", "x"}, {"quickCheck", value}})->quick_check,
            quick)
            << value.dump();
    }
    EXPECT_EQ(
        decode_verify_arguments({{"gameDir", "/g"}}).error(),
        "invalid args `gameId` for command `verificar_e_atualizar_jogo`: command verificar_e_atualizar_jogo "
        "missing required key gameId");
    EXPECT_EQ(
        decode_start_game_arguments({{"gameDir", "/g"}, {"l2Login", 1.5}, {"l2Token", "t"}}).error(),
        "invalid args `l2Login` for command `executar_jogo`: invalid type: floating point `1.5`, expected a "
        "string");
    // Arguments that are no object are treated as having no keys: the first required one, gameDir,
    // is reported missing and nothing is thrown.
    EXPECT_EQ(
        decode_start_game_arguments(json::array()).error(),
        "invalid args `gameDir` for command `executar_jogo`: command executar_jogo missing required key "
        "gameDir");
}

}  // namespace
}  // namespace velmora::commands
