// The real process start on Windows (under Wine in the test run): CreateProcessW with the standard
// command-line quoting, and the elevated start through PowerShell after error 740. The stand-in for the
// client and for PowerShell is a small program that records how it was started.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "game_start_fixture.h"
#include "velmora/game/elevated_start.h"
#include "velmora/game/game_start.h"
#include "velmora/platform/process.h"
#include "velmora/platform/system_error.h"
#include "velmora/testing/start_record_win32.h"

namespace velmora::game {
namespace {

namespace fs = std::filesystem;
using testing::joined;
using velmora::testing::StartRecord;
using velmora::testing::wait_for_start_record;

class WindowsGameStartTest : public testing::GameStartTest {
  protected:
    void SetUp() override {
        GameStartTest::SetUp();
        velmora::testing::direct_start_records_to(record_);
    }

    void write_client(const std::string& relative) const {
        fs::create_directories((game_ / relative).parent_path());
        fs::copy_file(VELMORA_TEST_RECORDER, game_ / relative, fs::copy_options::overwrite_existing);
    }

    [[nodiscard]] std::optional<StartRecord> next_record() const { return wait_for_start_record(record_); }
};

TEST_F(WindowsGameStartTest, ClientReceivesExactlyLoginAndTokenInItsFolder) {
    write_client("system-en/L2.exe");
    struct Case {
        std::string login;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"jogador", "abc123"},
        {"dois nomes", "to\"k en"},
        {"jogador", ""},
        {"it's", "%PATH% & echo injetado > injetado.txt"},
        {"-x", R"(\"\)"},
        {"fim\\", "tab\there\\"},
        {reinterpret_cast<const char*>(u8"ação"), reinterpret_cast<const char*>(u8"ключ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login + " / " + c.token);
        fs::remove(record_);
        EXPECT_EQ(start_game(game_.string(), c.login, c.token, StartSettings{"", nullptr}),
                  Outcome::success("Jogo aberto com sucesso!"));
        const auto record = next_record();
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->program, joined(game_.string(), "system-en/L2.exe"));
        EXPECT_EQ(record->working_dir, joined(game_.string(), "system-en"));
        EXPECT_EQ(record->arguments, (std::vector<std::string>{c.login, c.token}));
        EXPECT_EQ(record->crt_arguments, record->arguments);
    }
    EXPECT_FALSE(fs::exists(game_ / "system-en" / "injetado.txt"));
}

// Turns down the first start with error 740, as Windows does for a client whose manifest demands
// administrator rights, and starts everything after it for real.
class ElevationDemandingSpawner final : public platform::ProcessSpawner {
  public:
    std::vector<platform::ProcessRequest> requests;

    std::expected<void, Error> spawn(const platform::ProcessRequest& request) override {
        requests.push_back(request);
        if (requests.size() == 1) {
            return std::unexpected(
                testing::system_error(kElevationRequiredError, platform::system_error_text(740)));
        }
        return system_.spawn(request);
    }

  private:
    platform::SystemProcessSpawner system_;
};

// PowerShell is found by name through the ordinary program search, which looks in the current folder
// before the system's: a stand-in there receives the command instead of the real PowerShell.
TEST_F(WindowsGameStartTest, ElevationRequiredStartsPowerShellWithTheCommandAsOneArgument) {
    write_client("system/L2.exe");
    const fs::path shell_folder = root_ / "shell";
    fs::create_directories(shell_folder);
    fs::copy_file(VELMORA_TEST_RECORDER, shell_folder / "powershell.exe");
    const fs::path previous = fs::current_path();
    fs::current_path(shell_folder);

    ElevationDemandingSpawner spawner;
    const Outcome outcome =
        start_game(game_.string(), "O'Brien \"o\"", "to ken", StartSettings{"", &spawner});
    const auto record = next_record();
    fs::current_path(previous);

    EXPECT_EQ(outcome, Outcome::success("Solicitando permissão de Administrador..."));
    ASSERT_EQ(spawner.requests.size(), 2u);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(fs::path(record->program).filename(), "powershell.exe");
    EXPECT_EQ(record->arguments,
              (std::vector<std::string>{
                  "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                  elevated_start_command(joined(game_.string(), "system/L2.exe"),
                                         joined(game_.string(), "system"), "O'Brien \"o\"", "to ken")}));
    EXPECT_EQ(record->crt_arguments, record->arguments);
}

// Which code the system gives differs (Windows refuses a folder with error 5, Wine with 6), so the code is
// read back from the text and the text is checked to be the one for that code.
TEST_F(WindowsGameStartTest, StartErrorsCarryTheSystemCode) {
    for (const char* client : {"", "não é um programa"}) {  // a folder named like the client; not a program
        SCOPED_TRACE(client);
        fs::remove_all(game_);
        if (*client == '\0') {
            fs::create_directories(game_ / "system-en" / "L2.exe");
        } else {
            write_file(game_ / "system-en" / "L2.exe", client);
        }
        const Outcome outcome = start_game(game_.string(), "jogador", "abc123", StartSettings{"", nullptr});
        ASSERT_FALSE(outcome.ok());
        const std::string& text = outcome.text();
        const std::size_t code_at = text.rfind(" (Código: ");
        ASSERT_NE(code_at, std::string::npos) << text;
        const int code = std::stoi(text.substr(code_at + std::string(" (Código: ").size()));
        EXPECT_NE(code, 0);
        EXPECT_NE(code, kElevationRequiredError);
        EXPECT_EQ(text, "Erro ao executar L2.exe: " + platform::system_error_text(code) +
                            " (Código: " + std::to_string(code) + ")");
    }
}

}  // namespace
}  // namespace velmora::game
