#include "velmora/game/game_start.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "velmora/game/elevated_start.h"
#include "velmora/platform/process.h"
#include "velmora/platform/system_error.h"

namespace velmora {

// Readable failure messages for outcomes (gtest looks the printer up by this name).
void PrintTo(const Outcome& outcome, std::ostream* out) {  // NOLINT(readability-identifier-naming)
    *out << (outcome.ok() ? "success(" : "failure(") << outcome.text() << ")";
}

namespace game {
namespace {

namespace fs = std::filesystem;

// A system failure with its code and the text the system would give.
Error system_error(int code, std::string text) {
    return {std::error_code(code, std::system_category()), std::move(text), {}};
}

// Records what it is asked to start and answers from a script of results (started by default).
class RecordingSpawner final : public platform::ProcessSpawner {
  public:
    std::vector<platform::ProcessRequest> requests;
    std::deque<std::expected<void, Error>> results;

    std::expected<void, Error> spawn(const platform::ProcessRequest& request) override {
        requests.push_back(request);
        if (results.empty()) {
            return {};
        }
        std::expected<void, Error> result = results.front();
        results.pop_front();
        return result;
    }
};

class GameStartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmora-game-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = fs::canonical(pattern);
        game_ = root_ / "Jogo L2";
        fs::create_directories(game_);
        record_ = root_ / "record.txt";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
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

    Outcome start_with(RecordingSpawner& spawner, const std::string& game_dir,
                       const std::string& runner = "") {
        return start_game(game_dir, "jogador", "abc123", StartSettings{runner, &spawner});
    }

    fs::path root_;
    fs::path game_;
    fs::path record_;
};

TEST_F(GameStartTest, StartsTheFirstCandidateFoundInItsOwnFolder) {
    struct Case {
        std::vector<std::string> present;  // relative to the game folder; a trailing "/" makes a folder
        std::string executable;
        std::string working_dir;  // "." for the game folder itself
    };
    const std::vector<Case> cases = {
        {{"system-en/L2.exe", "system-en/l2.exe", "system/L2.exe", "system/l2.exe", "L2.exe", "l2.exe"},
         "system-en/L2.exe",
         "system-en"},
        {{"system-en/l2.exe", "system/L2.exe", "L2.exe"}, "system-en/l2.exe", "system-en"},
        {{"system/L2.exe", "system/l2.exe", "L2.exe"}, "system/L2.exe", "system"},
        {{"system/l2.exe", "L2.exe"}, "system/l2.exe", "system"},
        {{"L2.exe", "l2.exe", "system-en/", "system/"}, "L2.exe", "."},
        {{"l2.exe"}, "l2.exe", "."},
        {{"system-en/L2.exe/", "system/L2.exe"}, "system-en/L2.exe", "system-en"},
    };
    for (const Case& c : cases) {
        fs::remove_all(game_);
        fs::create_directories(game_);
        for (const std::string& entry : c.present) {
            if (entry.ends_with('/')) {
                fs::create_directories(game_ / entry);
            } else {
                write_file(game_ / entry, "", fs::perms::owner_all);
            }
        }
        RecordingSpawner spawner;
        EXPECT_EQ(start_with(spawner, game_.string()), Outcome::success("Jogo aberto com sucesso!"));
        ASSERT_EQ(spawner.requests.size(), 1u);
        const platform::ProcessRequest& request = spawner.requests[0];
        EXPECT_EQ(request.program, game_.string() + "/" + c.executable);
        EXPECT_EQ(request.working_dir,
                  c.working_dir == "." ? game_.string() : game_.string() + "/" + c.working_dir);
        EXPECT_EQ(request.arguments, (std::vector<std::string>{"jogador", "abc123"}));
        EXPECT_FALSE(request.search_path);
    }
}

TEST_F(GameStartTest, LinksAreFollowedWhenTestingForTheClient) {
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

TEST_F(GameStartTest, TrailingSeparatorIsNotDoubled) {
    write_client("system-en/L2.exe");
    RecordingSpawner spawner;
    EXPECT_TRUE(start_with(spawner, game_.string() + "/").ok());

    // On Linux a backslash is an ordinary file name character, so a folder literally named
    // "Jogo L2\system-en" shows the path that a game folder ending in "\" is joined into.
    write_file(root_ / "Jogo L2\\system-en" / "L2.exe", "", fs::perms::owner_all);
    EXPECT_TRUE(start_with(spawner, game_.string() + "\\").ok());

    ASSERT_EQ(spawner.requests.size(), 2u);
    EXPECT_EQ(spawner.requests[0].program, game_.string() + "/system-en/L2.exe");
    EXPECT_EQ(spawner.requests[0].working_dir, game_.string() + "/system-en");
    EXPECT_EQ(spawner.requests[1].program, game_.string() + "\\system-en/L2.exe");
    EXPECT_EQ(spawner.requests[1].working_dir, game_.string() + "\\system-en");
}

TEST_F(GameStartTest, MissingClientStartsNothing) {
    const std::string not_found =
        "O executável não foi encontrado nas pastas do jogo. Procuramos em 'system-en', 'system' e na raiz.";
    fs::create_directories(game_ / "system-en");
    write_file(game_ / "system" / "L2.ex", "", fs::perms::owner_all);
    for (const std::string& game_dir : {game_.string(), (root_ / "nao-existe").string()}) {
        RecordingSpawner spawner;
        EXPECT_EQ(start_with(spawner, game_dir), Outcome::failure(not_found)) << game_dir;
        EXPECT_TRUE(spawner.requests.empty());
    }
}

TEST_F(GameStartTest, RunnerIsSearchedAndGetsTheClientPathFirst) {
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

TEST_F(GameStartTest, ElevationRequiredHandsTheStartToPowerShell) {
    write_client("system-en/L2.exe");
    const std::string executable = (game_ / "system-en" / "L2.exe").string();
    const std::string folder = (game_ / "system-en").string();

    RecordingSpawner spawner;
    spawner.results = {std::unexpected(system_error(740, "elevação necessária (os error 740)"))};
    EXPECT_EQ(start_game(game_.string(), "it's", "to ken", StartSettings{"", &spawner}),
              Outcome::success("Solicitando permissão de Administrador..."));
    ASSERT_EQ(spawner.requests.size(), 2u);
    const platform::ProcessRequest& powershell = spawner.requests[1];
    EXPECT_EQ(powershell.program, "powershell");
    EXPECT_TRUE(powershell.search_path);
    EXPECT_EQ(powershell.working_dir, "");
    EXPECT_EQ(powershell.arguments,
              (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                        "Start-Process -FilePath '" + executable +
                                            "' -ArgumentList 'it''s','\"to ken\"' -WorkingDirectory '" +
                                            folder + "' -Verb RunAs"}));
}

TEST_F(GameStartTest, FailedStartsGiveTheirTexts) {
    write_client("L2.exe");
    struct Case {
        std::vector<std::expected<void, Error>> results;
        std::size_t spawns;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {{std::unexpected(system_error(740, "a")),
          std::unexpected(system_error(2, "Arquivo ausente (os error 2)"))},
         2,
         Outcome::failure("Falha ao elevar privilégios: Arquivo ausente (os error 2)")},
        {{std::unexpected(system_error(5, "Acesso negado (os error 5)"))},
         1,
         Outcome::failure("Erro ao executar L2.exe: Acesso negado (os error 5) (Código: 5)")},
        {{std::unexpected(Error{{}, "argumento com caractere nulo", {}})},
         1,
         Outcome::failure("Erro ao executar L2.exe: argumento com caractere nulo (Código: nenhum)")},
    };
    for (const Case& c : cases) {
        RecordingSpawner spawner;
        spawner.results.assign(c.results.begin(), c.results.end());
        EXPECT_EQ(start_with(spawner, game_.string()), c.outcome);
        EXPECT_EQ(spawner.requests.size(), c.spawns);
    }
}

// The real process start from here on.

TEST_F(GameStartTest, ClientReceivesExactlyLoginAndTokenInItsFolder) {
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
TEST_F(GameStartTest, RelativeGameFolderStartsTheClientThatWasFound) {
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

TEST_F(GameStartTest, StartedClientIsNotLeftAZombie) {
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

TEST_F(GameStartTest, StartErrorsCarryTheSystemCode) {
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

class RunnerOnPathTest : public GameStartTest {
  protected:
    void SetUp() override {
        GameStartTest::SetUp();
        const char* path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "";
        ASSERT_EQ(setenv("PATH", ((root_ / "bin").string() + ":" + saved_path_).c_str(), 1), 0);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        GameStartTest::TearDown();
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
}  // namespace game
}  // namespace velmora
