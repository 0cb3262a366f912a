// velmora-patch run as a separate process, through the shell, against a patch server in this test process.
// Under Wine the Windows program is run against the dev server by tests/e2e/velmora_patch.test.mjs instead.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "patch_fixture.h"

namespace velmora::patcher {
namespace {

using testing::PatchServer;
using testing::read_file;
using testing::TempDir;

struct ToolRun {
    int exit_code = -1;
    std::vector<std::string> lines;
};

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

ToolRun run_tool(const std::vector<std::string>& arguments) {
    std::string command = shell_quote(VELMORA_PATCH_TOOL);
    for (const auto& argument : arguments) {
        command += " " + shell_quote(argument);
    }
    command += " 2>/dev/null";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return run;
    }
    std::string line;
    for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
        if (c == '\n') {
            run.lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(VelmoraPatchTool, PrintsEventsAndResultAndExitsByOutcome) {
    TempDir temp;
    PatchServer server;
    server.publish({{"system\\L2.exe", "client"}});
    const std::string game = (temp.path() / "game").string();

    // Unsigned, whatever key the tool was built to trust (the signed run has a suite of its own).
    const ToolRun first =
        run_tool({"--server", server.http().base(), "--public-key", "", game, PatchServer::kGame});
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(
        first.lines,
        (std::vector<std::string>{
            R"({"percentage":5,"status_text":"Conectando ao servidor...","file_text":"Baixando manifesto..."})",
            R"({"percentage":15,"status_text":"Verificando integridade...","file_text":"Analisando: system\\L2.exe"})",
            R"({"percentage":50,"status_text":"Baixando atualizações (1 de 1)...","file_text":"Baixando: system\\L2.exe"})",
            R"({"percentage":100,"status_text":"Arquivos atualizados!","file_text":"Pronto para jogar."})",
            "Verificação concluída. 1 arquivo(s) atualizado(s).",
        }));
    EXPECT_EQ(read_file(temp.path() / "game" / "system" / "L2.exe"), "client");

    server.set_manifest("{}", 404);
    const ToolRun refused =
        run_tool({"--server=" + server.http().base(), "--public-key=", game, PatchServer::kGame});
    EXPECT_EQ(refused.exit_code, 1);
    ASSERT_EQ(refused.lines.size(), 2u);
    EXPECT_EQ(refused.lines.back(), "Servidor recusou o manifesto (HTTP 404 Not Found).");
}

// The tool started as a process of its own, its output going nowhere; its process id.
pid_t spawn_tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{VELMORA_PATCH_TOOL};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int exit_code_of(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Killed mid-download (kill -9), the next run continues from what was kept: each byte that reached the
// partial is fetched once; only what was still on its way to the disk comes again.
TEST(VelmoraPatchTool, RunKilledMidDownloadIsContinuedByTheNextRun) {
    TempDir temp;
    PatchServer server;
    std::string content(8 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 31) % 251);
    }
    server.publish({{"big.pak", content, false}, {"small.ini", std::string(200000, 's')}});
    server.drip_file("big.pak", std::size_t{64} * 1024, std::chrono::milliseconds(40));
    const std::string game = (temp.path() / "game").string();
    const std::vector<std::string> arguments{"--server", server.http().base(), "--public-key", "",
                                             game,       PatchServer::kGame};

    const pid_t first = spawn_tool(arguments);
    ASSERT_GT(first, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(first, SIGKILL);
    (void)exit_code_of(first);
    const std::uint64_t sent_before = server.bytes_sent("big.pak");
    ASSERT_GT(sent_before, 0u);
    ASSERT_LT(sent_before, content.size());

    server.drip_file("big.pak", 1 << 20, std::chrono::milliseconds(0));
    EXPECT_EQ(exit_code_of(spawn_tool(arguments)), 0);
    EXPECT_EQ(read_file(temp.path() / "game" / "big.pak"), content);
    const std::uint64_t twice = server.bytes_sent("big.pak") - content.size();
    std::printf("killed run: %llu of %zu bytes sent before the kill; %llu bytes sent twice\n",
                static_cast<unsigned long long>(sent_before), content.size(),
                static_cast<unsigned long long>(twice));
    // At most the piece on its way to the disk and what the connection still held.
    EXPECT_LE(twice, std::uint64_t{1} << 20);
}

// A computer that sleeps mid-download (the process stopped) while the server drops the connection: once
// it wakes, the transfer is taken up again where it stopped and the run finishes.
TEST(VelmoraPatchTool, RunStoppedWhileTheServerDropsTheConnectionFinishesWhenResumed) {
    TempDir temp;
    PatchServer server;
    const std::string content(3 << 20, 'z');
    server.publish({{"big.pak", content}});
    server.drip_file("big.pak", std::size_t{64} * 1024, std::chrono::milliseconds(30));
    const std::string game = (temp.path() / "game").string();

    const pid_t tool =
        spawn_tool({"--server", server.http().base(), "--public-key", "", game, PatchServer::kGame});
    ASSERT_GT(tool, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(tool, SIGSTOP);
    server.drop_transfers(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    server.drop_transfers(false);
    kill(tool, SIGCONT);
    EXPECT_EQ(exit_code_of(tool), 0);
    EXPECT_EQ(read_file(temp.path() / "game" / "big.pak"), content);
    EXPECT_FALSE(server.ranges().empty());
}

TEST(VelmoraPatchTool, UsageErrorsExitWithTwo) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {}, {"only-dir"}, {"a", "b", "c"}, {"--server"}, {"--public-key"}, {"--bogus", "a", "b"}}) {
        const ToolRun run = run_tool(arguments);
        EXPECT_EQ(run.exit_code, 2) << arguments.size();
        EXPECT_TRUE(run.lines.empty());
    }
}

}  // namespace
}  // namespace velmora::patcher
