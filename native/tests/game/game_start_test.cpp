// Finding the client and composing its start, watched through a recording spawner; the real process
// starts are in game_start_posix_test.cpp and game_start_win32_test.cpp.
#include "velmora/game/game_start.h"

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "game_start_fixture.h"
#include "velmora/platform/process.h"

namespace velmora::game {
namespace {

namespace fs = std::filesystem;
using testing::GameStartTest;
using testing::joined;
using testing::RecordingSpawner;
using testing::system_error;

// A trailing "/" or "\" on the game folder gives no doubled separator.
TEST_F(GameStartTest, TrailingSeparatorIsNotDoubled) {
    // On Windows this one file serves both endings, because either character separates folders
    // there. On other systems it serves only the "/" ending.
    write_file(game_ / "system-en" / "L2.exe", "");
#ifndef _WIN32
    // On Linux a backslash is an ordinary file name character, so a folder literally named
    // "Jogo L2\system-en" shows the path that a game folder ending in "\" is joined into.
    write_file(root_ / "Jogo L2\\system-en" / "L2.exe", "");
#endif
    // One spawner sees both starts, so requests[0] belongs to the "/" ending and requests[1] to
    // the "\" ending.
    RecordingSpawner spawner;
    for (const char* ending : {"/", "\\"}) {
        EXPECT_TRUE(start_with(spawner, game_.string() + ending).ok()) << ending;
    }
    ASSERT_EQ(spawner.requests.size(), 2u);
    const std::string separator(1, testing::kSeparator);
    // The separator the caller typed is kept as it is, and only the one before the file name is
    // the launcher's own. On Linux the second start therefore gives "Jogo L2\system-en/L2.exe",
    // with both kinds in one path.
    EXPECT_EQ(spawner.requests[0].program, game_.string() + "/system-en" + separator + "L2.exe");
    EXPECT_EQ(spawner.requests[0].working_dir, game_.string() + "/system-en");
    EXPECT_EQ(spawner.requests[1].program, game_.string() + "\\system-en" + separator + "L2.exe");
    EXPECT_EQ(spawner.requests[1].working_dir, game_.string() + "\\system-en");
}

TEST_F(GameStartTest, StartsTheFirstCandidateFoundInItsOwnFolder) {
    struct Case {
        std::vector<std::string> present;  // relative to the game folder; a trailing "/" makes a folder
        std::string executable;
        std::string working_dir;  // "." for the game folder itself
    };
    // The first four cases take away the leading candidates step by step, which pins the order:
    // system-en, then system, then the root, with "L2.exe" before "l2.exe" in each. The fifth has
    // both subfolders present but empty, and the search must pass over them to the root. In the
    // last, "system-en/L2.exe/" is a folder, yet it wins over the real file in system: a candidate
    // counts as found by its name, whatever kind of entry it is.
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
        // Files left from the previous case could come earlier in the search order and win, so
        // each case starts from an empty game folder.
        fs::remove_all(game_);
        fs::create_directories(game_);
        for (const std::string& entry : c.present) {
            if (entry.ends_with('/')) {
                fs::create_directories(game_ / entry);
            } else {
                write_file(game_ / entry, "");
            }
        }
        // With no scripted results the spawner reports every start as successful. It is new for
        // each case, so exactly one request is expected.
        RecordingSpawner spawner;
        EXPECT_EQ(start_with(spawner, game_.string()), Outcome::success("Jogo aberto com sucesso!"));
        ASSERT_EQ(spawner.requests.size(), 1u);
        const platform::ProcessRequest& request = spawner.requests[0];
#ifdef _WIN32
        // Windows ignores case, so the first candidate ("L2.exe") already finds a file stored as "l2.exe";
        // the path keeps the candidate's spelling.
        std::string executable = c.executable;
        // The search is case-sensitive, so only the lower-case spelling is changed:
        // "system/l2.exe" matches at 7 and becomes "system/L2.exe", while "L2.exe" gives npos and
        // stays.
        if (const auto name = executable.rfind("l2.exe"); name != std::string::npos) {
            executable.replace(name, 1, "L");
        }
        EXPECT_EQ(request.program, joined(game_.string(), executable));
#else
        EXPECT_EQ(request.program, joined(game_.string(), c.executable));
#endif
        EXPECT_EQ(request.working_dir,
                  c.working_dir == "." ? game_.string() : joined(game_.string(), c.working_dir));
        // Without a runner the client is the program itself, so its path must not appear among the
        // arguments.
        EXPECT_EQ(request.arguments, (std::vector<std::string>{"jogador", "abc123"}));
        // The program is already a full path, so looking it up through the program search would be
        // wrong here.
        EXPECT_FALSE(request.search_path);
    }
}

TEST_F(GameStartTest, MissingClientStartsNothing) {
    const std::string not_found =
        "O executável não foi encontrado nas pastas do jogo. Procuramos em 'system-en', 'system' e na raiz.";
    // Near misses: system-en exists but is empty, and the file in system lacks the last letter of
    // the name. The second game folder in the loop does not exist at all, and must give the same
    // message rather than an error of its own.
    fs::create_directories(game_ / "system-en");
    write_file(game_ / "system" / "L2.ex", "");
    for (const std::string& game_dir : {game_.string(), (root_ / "nao-existe").string()}) {
        RecordingSpawner spawner;
        EXPECT_EQ(start_with(spawner, game_dir), Outcome::failure(not_found)) << game_dir;
        EXPECT_TRUE(spawner.requests.empty());
    }
}

TEST_F(GameStartTest, ElevationRequiredHandsTheStartToPowerShell) {
    write_file(game_ / "system-en" / "L2.exe", "");
    const std::string executable = joined(game_.string(), "system-en/L2.exe");
    const std::string folder = joined(game_.string(), "system-en");

    RecordingSpawner spawner;
    // Only the first start is scripted to fail. The second finds the script empty and succeeds,
    // which stands for PowerShell having started. Since the 740 comes from the script, this path
    // is exercised on Linux too.
    spawner.results = {std::unexpected(system_error(740, "elevação necessária (os error 740)"))};
    EXPECT_EQ(start_game(game_.string(), "it's", "to ken", StartSettings{"", &spawner}),
              Outcome::success("Solicitando permissão de Administrador..."));
    ASSERT_EQ(spawner.requests.size(), 2u);
    // requests[0] is the direct start that was turned down; the PowerShell start follows it.
    const platform::ProcessRequest& powershell = spawner.requests[1];
    EXPECT_EQ(powershell.program, "powershell");
    EXPECT_TRUE(powershell.search_path);
    // The client's folder travels inside the command as -WorkingDirectory, so PowerShell itself is
    // given none.
    EXPECT_EQ(powershell.working_dir, "");
    // Two layers of quoting meet here. PowerShell's single-quoted strings write an apostrophe
    // twice, so it's becomes 'it''s'. Start-Process joins its argument list with spaces and adds
    // no quotes, so "to ken" needs double quotes of its own inside the single ones, or the client
    // would receive two arguments.
    EXPECT_EQ(powershell.arguments,
              (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                        "Start-Process -FilePath '" + executable +
                                            "' -ArgumentList 'it''s','\"to ken\"' -WorkingDirectory '" +
                                            folder + "' -Verb RunAs"}));
}

TEST_F(GameStartTest, FailedStartsGiveTheirTexts) {
    write_file(game_ / "L2.exe", "");
    struct Case {
        std::vector<std::expected<void, Error>> results;
        std::size_t spawns;
        Outcome outcome;
    };
    // Only code 740 leads to a second start. When that one fails too, its text is reported and the
    // first error's text ("a") is dropped. Code 5 ends after one start and is shown in the
    // message. An error with an empty error code has no number to show, so the message says
    // "nenhum".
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
        // The count tells whether PowerShell was tried: 2 after error 740, 1 after the other
        // errors.
        EXPECT_EQ(spawner.requests.size(), c.spawns);
    }
}

}  // namespace
}  // namespace velmora::game
