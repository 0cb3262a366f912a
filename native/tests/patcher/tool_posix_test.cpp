// velmora-patch run as a separate process, through the shell, against a patch server in this test process.
// Under Wine the Windows program is run against the dev server by tests/e2e/velmora_patch.test.mjs instead.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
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
