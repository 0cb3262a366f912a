// The real process start on Linux: stand-in clients are shell scripts that record how they were started,
// and the optional runner (wine) is found through PATH. Linux only: symbolic links, file modes, zombie
// reaping and the runner do not exist in this form on Windows (see game_start_win32_test.cpp).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "game_start_fixture.h"
#include "velmora/game/game_start.h"
#include "velmora/platform/process.h"
#include "velmora/platform/system_error.h"

namespace velmora::game {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSpawner;

class PosixGameStartTest : public testing::GameStartTest {
  protected:
    static void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
        GameStartTest::write_file(path, text);
        fs::permissions(path, mode);
    }

    // A stand-in for the client (or a runner): writes the path it was started as, its working
    // folder, its argument count and each argument on a line of its own, then renames the record
    // into place so that a reader never sees half of it.
    void write_recorder(const fs::path& path) const {
        write_file(
            path,
            "#!/bin/sh\n"
            "{ printf '%s\\n' \"$0\"; pwd -P; printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' "
            "\"$a\"; done; } > '" +
                record_.string() + ".tmp' && mv '" + record_.string() + ".tmp' '" + record_.string() + "'\n",
            fs::perms::owner_all);
    }

    void write_client(const std::string& relative) const { write_recorder(game_ / relative); }

    // The lines the stand-in wrote; empty when it did not run within ten seconds.
    std::vector<std::string> wait_for_record() const {
        for (int attempt = 0; attempt < 1000 && !fs::exists(record_); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(record_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(PosixGameStartTest, LinksAreFollowedWhenTestingForTheClient) {
    write_file(root_ / "real-client", "", fs::perms::owner_all);
    fs::create_directories(game_ / "system-en");
    fs::create_symlink(root_ / "missing", game_ / "system-en" / "L2.exe");  // dangling: not found
    fs::create_directories(game_ / "system");
    fs::create_symlink(root_ / "real-client", game_ / "system" / "l2.exe");

    RecordingSpawner spawner;
    EXPECT_TRUE(start_with(spawner, game_.string()).ok());
    ASSERT_EQ(spawner.requests.size(), 1u);
    EXPECT_EQ(spawner.requests[0].program, (game_ / "system" / "l2.exe").string());
}

TEST_F(PosixGameStartTest, RunnerIsSearchedAndGetsTheClientPathFirst) {
    write_client("system/L2.exe");
    RecordingSpawner spawner;
    EXPECT_TRUE(start_with(spawner, game_.string(), "wine").ok());
    ASSERT_EQ(spawner.requests.size(), 1u);
    EXPECT_EQ(spawner.requests[0].program, "wine");
    EXPECT_TRUE(spawner.requests[0].search_path);
    EXPECT_EQ(spawner.requests[0].working_dir, (game_ / "system").string());
    EXPECT_EQ(spawner.requests[0].arguments,
              (std::vector<std::string>{(game_ / "system" / "L2.exe").string(), "jogador", "abc123"}));
}

TEST_F(PosixGameStartTest, ClientReceivesExactlyLoginAndTokenInItsFolder) {
    write_client("system-en/L2.exe");
    struct Case {
        std::string login;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"jogador", "abc123"}, {"dois nomes", "to\"k en"},
        {"jogador", ""},       {"it's", "$(touch injetado); `id` | cat"},
        {"-x", R"(\"\)"},
    };
    for (const Case& c : cases) {
        fs::remove(record_);
        EXPECT_EQ(start_game(game_.string(), c.login, c.token, StartSettings{"", nullptr}),
                  Outcome::success("Jogo aberto com sucesso!"));
        EXPECT_EQ(wait_for_record(),
                  (std::vector<std::string>{(game_ / "system-en" / "L2.exe").string(),
                                            (game_ / "system-en").string(), "2", c.login, c.token}));
    }
    EXPECT_FALSE(fs::exists(game_ / "system-en" / "injetado"));
}

// The child changes folder before its program is looked up; a relative game folder must still
// name the client that was found from the launcher's own folder.
TEST_F(PosixGameStartTest, RelativeGameFolderStartsTheClientThatWasFound) {
    write_client("system-en/L2.exe");
    const fs::path previous = fs::current_path();
    fs::current_path(root_);
    const Outcome outcome = start_game("Jogo L2", "jogador", "abc123", StartSettings{"", nullptr});
    fs::current_path(previous);

    EXPECT_EQ(outcome, Outcome::success("Jogo aberto com sucesso!"));
    const std::vector<std::string> record = wait_for_record();
    ASSERT_EQ(record.size(), 5u);
    EXPECT_EQ(record[1], (game_ / "system-en").string());
}

TEST_F(PosixGameStartTest, StartedClientIsNotLeftAZombie) {
    write_client("L2.exe");
    ASSERT_TRUE(start_game(game_.string(), "jogador", "abc123", StartSettings{"", nullptr}).ok());
    ASSERT_EQ(wait_for_record().size(), 5u);

    // Looks at exited children without reaping them; ECHILD once no child of this process is left.
    bool all_reaped = false;
    for (int attempt = 0; attempt < 1000 && !all_reaped; ++attempt) {
        siginfo_t info{};
        all_reaped = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
        if (!all_reaped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(all_reaped);
}

TEST_F(PosixGameStartTest, StartErrorsCarryTheSystemCode) {
    const std::string eacces = "Erro ao executar L2.exe: " + platform::system_error_text(EACCES) +
                               " (Código: " + std::to_string(EACCES) + ")";
    // A folder named like the client counts as found and then cannot be started.
    fs::create_directories(game_ / "system-en" / "L2.exe");
    EXPECT_EQ(start_game(game_.string(), "jogador", "abc123", StartSettings{"", nullptr}),
              Outcome::failure(eacces));

    const fs::path plain_file = root_ / "sem-permissao";
    write_file(plain_file / "L2.exe", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(start_game(plain_file.string(), "jogador", "abc123", StartSettings{"", nullptr}),
              Outcome::failure(eacces));

    // A value that a C argument vector cannot carry.
    write_client("system/L2.exe");
    EXPECT_EQ(start_game(game_.string(), "jogador", std::string("abc\0def", 7), StartSettings{"", nullptr}),
              Outcome::failure("Erro ao executar L2.exe: argumento com caractere nulo (Código: nenhum)"));
}

class RunnerOnPathTest : public PosixGameStartTest {
  protected:
    void SetUp() override {
        PosixGameStartTest::SetUp();
        const char* path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "";
        ASSERT_EQ(setenv("PATH", ((root_ / "bin").string() + ":" + saved_path_).c_str(), 1), 0);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        PosixGameStartTest::TearDown();
    }

    std::string saved_path_;
};

TEST_F(RunnerOnPathTest, RunnerStartsTheClientByPath) {
    write_file(game_ / "system" / "L2.exe", "", fs::perms::owner_read | fs::perms::owner_write);
    write_recorder(root_ / "bin" / "velmora-fake-runner");
    EXPECT_EQ(start_game(game_.string(), "dois nomes", "", StartSettings{"velmora-fake-runner", nullptr}),
              Outcome::success("Jogo aberto com sucesso!"));
    EXPECT_EQ(wait_for_record(),
              (std::vector<std::string>{(root_ / "bin" / "velmora-fake-runner").string(),
                                        (game_ / "system").string(), "3",
                                        (game_ / "system" / "L2.exe").string(), "dois nomes", ""}));

    const std::string enoent = platform::system_error_text(ENOENT);
    write_client("system-en/L2.exe");
    EXPECT_EQ(
        start_game(game_.string(), "jogador", "abc123", StartSettings{"velmora-no-such-runner", nullptr}),
        Outcome::failure("Erro ao executar L2.exe: " + enoent + " (Código: " + std::to_string(ENOENT) + ")"));
}

}  // namespace
}  // namespace velmora::game
