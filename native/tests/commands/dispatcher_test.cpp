/*
 * Drives CommandDispatcher the way a page would, by command name and JSON arguments, and checks
 * the reply, the calls on the window and the events that come out. The result of dispatch says
 * only whether the name is known; success or failure arrives through the callback, possibly on a
 * pool thread, so the tests collect it in a ReplyBox and wait there. The recording window and
 * event sink stand in for the real ones. The patch test runs against a local HTTP server, and
 * objects that pool work may touch are declared so that they outlive the pool or are still there
 * when it replies.
 */
#include "velmora/commands/dispatcher.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace velmora::commands {
namespace {

using nlohmann::json;

// Counts calls instead of setting flags, so that a command acting twice would show. The tests read
// the counts after the reply, which means the action has to come before it.
struct RecordingWindow : WindowControl {
    int minimized = 0;
    int close_requests = 0;
    void minimize() override { ++minimized; }
    void request_close() override { ++close_requests; }
};

// Events can be sent from a pool thread, hence the lock in emit. The tests read `events` directly,
// so they do so only when no work is left that could still add to it.
struct RecordingEvents : EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex);
        events.emplace_back(event, std::move(payload_json));
    }
};

// Waits for a reply that may arrive on another thread.
class ReplyBox {
  public:
    ReplyCallback callback() {
        return [this](CommandReply reply) {
            std::lock_guard lock(mutex_);
            replies_.push_back(std::move(reply));
            arrived_.notify_all();
        };
    }
    // Returns the first reply. On a timeout it records a failure and returns a default
    // CommandReply, because front() on an empty vector is undefined. EXPECT is used since gtest's
    // ASSERT macros work only in functions returning void.
    CommandReply wait() {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(arrived_.wait_for(lock, std::chrono::seconds(30), [this] { return !replies_.empty(); }));
        return replies_.empty() ? CommandReply{} : replies_.front();
    }
    // Does not wait: it tells what has arrived so far, which is enough for a call that dispatch
    // has turned down.
    size_t count() {
        std::lock_guard lock(mutex_);
        return replies_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<CommandReply> replies_;
};

CommandReply rejection(const std::string& text) {
    return {false, json(text).dump()};
}

class DispatcherTest : public ::testing::Test {
  protected:
    asio::thread_pool pool{2};
    RecordingEvents events;
    RecordingWindow window;
    // Declared last on purpose. Members are destroyed in reverse order, so the dispatcher goes
    // before the pool and the event sink it was built with.
    CommandDispatcher dispatcher{CommandSettings{}, pool, events};
};

TEST_F(DispatcherTest, RejectsBadArgumentsWithTheReaderText) {
    struct Case {
        const char* command;
        json args;
        const char* text;
    };
    // The cases also fix the order of the checks. With gameDir 5 and l2Login null, both wrong,
    // only gameDir is reported. A null value counts as present but of the wrong type, 2.0 keeps
    // its decimal in the text, and `gamedir` does not match `gameDir`, so key names are
    // case-sensitive.
    const Case cases[] = {
        {"executar_jogo",
         {{"gameDir", "C:\\L2"}, {"l2Login", "a"}},
         "invalid args `l2Token` for command `executar_jogo`: command executar_jogo missing required key "
         "l2Token"},
        {"executar_jogo",
         {{"gameDir", "C:\\L2"}, {"l2Login", "a"}, {"l2Token", nullptr}},
         "invalid args `l2Token` for command `executar_jogo`: invalid type: null, expected a string"},
        {"executar_jogo",
         {{"gameDir", 5}, {"l2Login", nullptr}},
         "invalid args `gameDir` for command `executar_jogo`: invalid type: integer `5`, expected a string"},
        {"executar_jogo",
         {{"gameDir", "x"}, {"l2Login", -3}, {"l2Token", "t"}},
         "invalid args `l2Login` for command `executar_jogo`: invalid type: integer `-3`, expected a string"},
        {"executar_jogo",
         {{"gameDir", 1.5}},
         "invalid args `gameDir` for command `executar_jogo`: invalid type: floating point `1.5`, expected a "
         "string"},
        {"executar_jogo",
         {{"gameDir", 2.0}},
         "invalid args `gameDir` for command `executar_jogo`: invalid type: floating point `2.0`, expected a "
         "string"},
        {"executar_jogo",
         {{"gameDir", true}},
         "invalid args `gameDir` for command `executar_jogo`: invalid type: boolean `true`, expected a "
         "string"},
        {"executar_jogo",
         {{"gameDir", json::array()}},
         "invalid args `gameDir` for command `executar_jogo`: invalid type: sequence, expected a string"},
        {"executar_jogo",
         {{"gameDir", json::object()}},
         "invalid args `gameDir` for command `executar_jogo`: invalid type: map, expected a string"},
        {"executar_jogo", json::object(),
         "invalid args `gameDir` for command `executar_jogo`: command executar_jogo missing required key "
         "gameDir"},
        {"verificar_e_atualizar_jogo",
         {{"gameDir", "x"}},
         "invalid args `gameId` for command `verificar_e_atualizar_jogo`: command verificar_e_atualizar_jogo "
         "missing required key gameId"},
        {"verificar_e_atualizar_jogo",
         {{"gamedir", "x"}, {"gameId", "lineage2_h5"}},
         "invalid args `gameDir` for command `verificar_e_atualizar_jogo`: command "
         "verificar_e_atualizar_jogo "
         "missing required key gameDir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        ReplyBox box;
        // Bad arguments still give true, because the command name is known; the rejection goes
        // through the callback.
        ASSERT_TRUE(dispatcher.dispatch(c.command, c.args, window, box.callback()));
        EXPECT_EQ(box.wait(), rejection(c.text));
    }
    EXPECT_TRUE(events.events.empty());
}

// Names have to match exactly: a different case, a trailing blank, an empty name or only the first
// part of a name is not enough.
TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
    for (const char* name : {"Executar_jogo", "executar_jogo ", "FECHAR_LAUNCHER", "", "minimizar"}) {
        ReplyBox box;
        EXPECT_FALSE(dispatcher.dispatch(name, json::object(), window, box.callback())) << name;
        // When dispatch returns false it must leave the callback unused, so the caller is free to
        // answer in its own way.
        EXPECT_EQ(box.count(), 0U);
    }
}

TEST_F(DispatcherTest, WindowCommandsActAndResolveWithNull) {
    ReplyBox minimized;
    ASSERT_TRUE(dispatcher.dispatch("minimizar_launcher", json::object(), window, minimized.callback()));
    EXPECT_EQ(minimized.wait(), (CommandReply{true, "null"}));
    EXPECT_EQ(window.minimized, 1);

    ReplyBox closed;
    // An argument the command does not use is no reason to reject it.
    ASSERT_TRUE(dispatcher.dispatch("fechar_launcher", {{"ignored", 1}}, window, closed.callback()));
    EXPECT_EQ(closed.wait(), (CommandReply{true, "null"}));
    EXPECT_EQ(window.close_requests, 1);
}

TEST_F(DispatcherTest, DownloadControlCommandsTakeWholeBytesPerSecond) {
    // A null text marks values that have to be accepted. Zero is one of them; -1, 1.5 and the
    // string "1000" are refused, since only a whole number that is not negative passes, with no
    // conversion from text.
    const std::pair<json, const char*> cases[] = {
        {{{"bytesPerSecond", 5000000}}, nullptr},
        {{{"bytesPerSecond", 0}}, nullptr},
        {{{"bytesPerSecond", -1}},
         "invalid args `bytesPerSecond` for command `definir_limite_download`: invalid type: integer `-1`, "
         "expected u64"},
        {{{"bytesPerSecond", 1.5}},
         "invalid args `bytesPerSecond` for command `definir_limite_download`: invalid type: floating point "
         "`1.5`, expected u64"},
        {{{"bytesPerSecond", "1000"}},
         "invalid args `bytesPerSecond` for command `definir_limite_download`: invalid type: string "
         "\"1000\", expected u64"},
        {json::object(),
         "invalid args `bytesPerSecond` for command `definir_limite_download`: command "
         "definir_limite_download missing required key bytesPerSecond"},
    };
    for (const auto& [args, text] : cases) {
        SCOPED_TRACE(args.dump());
        ReplyBox box;
        ASSERT_TRUE(dispatcher.dispatch("definir_limite_download", args, window, box.callback()));
        EXPECT_EQ(box.wait(), (text ? rejection(text) : CommandReply{true, "null"}));
    }
    // No download is running here, and pausing or resuming still has to succeed.
    for (const char* name : {"pausar_download", "retomar_download"}) {
        ReplyBox box;
        ASSERT_TRUE(dispatcher.dispatch(name, json::object(), window, box.callback())) << name;
        EXPECT_EQ(box.wait(), (CommandReply{true, "null"})) << name;
    }
}

TEST_F(DispatcherTest, GameStartFailureIsARejectionText) {
    // This folder is not created by the test, so the search for the executable finds nothing and
    // the command fails before any game could start.
    const auto missing = std::filesystem::temp_directory_path() / "velmora-no-such-game-folder";
    ReplyBox box;
    ASSERT_TRUE(dispatcher.dispatch(
        "executar_jogo", {{"gameDir", missing.string()}, {"l2Login", "a"}, {"l2Token", "b"}, {"extra", 1}},
        window, box.callback()));
    EXPECT_EQ(box.wait(), rejection("O executável não foi encontrado nas pastas do jogo. Procuramos em "
                                    "'system-en', 'system' e na raiz."));
}

TEST(DispatcherBackground, ARunDroppedByTheRuntimeRejectsAsCancelled) {
    RecordingEvents events;
    RecordingWindow window;
    ReplyBox box;
    {
        asio::thread_pool pool{1};
        // The pool is stopped before the dispatcher gets it, so the run is accepted, and dispatch
        // returns true, but it is dropped unrun. The rejection comes at the latest when the pool
        // is destroyed at the end of the block, so `box` lives outside it.
        pool.stop();
        pool.join();
        CommandDispatcher dispatcher{CommandSettings{}, pool, events};
        ASSERT_TRUE(dispatcher.dispatch("verificar_e_atualizar_jogo",
                                        {{"gameDir", "/tmp/x"}, {"gameId", "g"}}, window, box.callback()));
    }
    EXPECT_EQ(box.wait(), rejection("Erro em background: task was cancelled"));
}

TEST(DispatcherPatch, RunsOnThePoolAndSendsProgressEvents) {
    httplib::Server server;
    server.Get("/patches/lineage2_h5/manifest.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"version":"1","total_files":0,"files":[]})", "application/json");
    });
    // Binding before the thread starts gives the port number at once; the folder name and the
    // server address below are both built from it.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    const auto game_dir =
        std::filesystem::temp_directory_path() / ("velmora-commands-" + std::to_string(port));
    RecordingEvents events;
    RecordingWindow window;
    ReplyBox box;
    {
        // The pool's destructor stops it and joins its thread. After this block nothing can send
        // events any more, so they are read below without the lock.
        asio::thread_pool pool{1};
        CommandSettings settings;
        settings.patch.server_base = "http://127.0.0.1:" + std::to_string(port);
        CommandDispatcher dispatcher{settings, pool, events};
        const auto caller = std::this_thread::get_id();
        std::thread::id replied_on;
        ASSERT_TRUE(dispatcher.dispatch("verificar_e_atualizar_jogo",
                                        {{"gameDir", game_dir.string()}, {"gameId", "lineage2_h5"}}, window,
                                        [&](CommandReply reply) {
                                            // Set before the reply is passed on: the mutex taken
                                            // in the box then makes this write visible to the test
                                            // thread once wait() returns.
                                            replied_on = std::this_thread::get_id();
                                            box.callback()(std::move(reply));
                                        }));
        EXPECT_EQ(box.wait(),
                  (CommandReply{true, json("Verificação concluída. 0 arquivo(s) atualizado(s).").dump()}));
        // The patch run must not block the thread that dispatched it, so its reply has to come
        // from another one.
        EXPECT_NE(replied_on, caller);
    }
    // Stop comes first, because listen_after_bind returns only once the server is stopped; joining
    // before that would hang.
    server.stop();
    serving.join();
    std::filesystem::remove_all(game_dir);

    // With no files in the manifest just two events are expected, the connecting step at 5 percent
    // and the end at 100. ASSERT ends the test on any other number, before the indexing below
    // could run past the end.
    ASSERT_EQ(events.events.size(), 2U);
    EXPECT_EQ(events.events[0].first, "patcher-progress");
    // The payload is compared as text, so the order of its keys is fixed as well as the values.
    EXPECT_EQ(
        events.events[0].second,
        R"({"percentage":5,"status_text":"Conectando ao servidor...","file_text":"Baixando manifesto...",)"
        R"("status_key":"patch_connecting","status_args":[],"file_key":"patch_fetching_manifest","file_args":[]})");
    EXPECT_EQ(events.events[1].second,
              R"({"percentage":100,"status_text":"Arquivos atualizados!","file_text":"Pronto para jogar.",)"
              R"("status_key":"patch_done","status_args":[],"file_key":"patch_ready","file_args":[]})");
}

}  // namespace
}  // namespace velmora::commands
