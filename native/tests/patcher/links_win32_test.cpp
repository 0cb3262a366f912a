// Links in the game folder on Windows. Wine can make neither junctions nor symbolic links, so the host's
// ln makes them: Wine shows a host link to a folder as a folder with a reparse point, as Windows shows a
// junction, and opens a host link to a file as the file it names, as Windows opens a symbolic link.
// clang-format off
#include <winsock2.h>  // before windows.h, for the test server
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "patch_fixture.h"
#include "velmora/testing/host_program_win32.h"

namespace velmora::patcher {
namespace {

namespace fs = std::filesystem;
using testing::files_below;
using testing::PatchServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

bool stands(const fs::path& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Waits until `path` stands, or no longer does, for up to ten seconds.
bool wait_until(const fs::path& path, bool standing) {
    for (int attempt = 0; attempt < 500 && stands(path) != standing; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return stands(path) == standing;
}

// Host symbolic links, removed by the host again before the folder is: Wine would delete what they name.
class HostLinks {
  public:
    HostLinks() = default;
    HostLinks(const HostLinks&) = delete;
    HostLinks& operator=(const HostLinks&) = delete;
    ~HostLinks() {
        for (const fs::path& link : links_) {
            velmora::testing::run_host_program({"/bin/rm", "-f", velmora::testing::host_path(link)});
            (void)wait_until(link, false);
        }
    }

    void make(const fs::path& target, const fs::path& link) {
        velmora::testing::run_host_program(
            {"/bin/ln", "-s", velmora::testing::host_path(target), velmora::testing::host_path(link)});
        links_.push_back(link);
        ASSERT_TRUE(wait_until(link, true)) << "no link at " << link.string();
    }

  private:
    std::vector<fs::path> links_;
};

TEST(GameFolderLinks, LinksLeadingOutOfTheFolderAreNeverWrittenThrough) {
    const TempDir temp;
    const fs::path game = temp.path() / "game";
    const fs::path outside = temp.path() / "outside";
    write_file(outside / "victim.dll", "precious");
    write_file(outside / "linked.exe", "precious too");
    fs::create_directories(game / "inside");
    HostLinks links;
    ASSERT_NO_FATAL_FAILURE(links.make(outside, game / "plugins"));                    // a folder leading out
    ASSERT_NO_FATAL_FAILURE(links.make(outside / "linked.exe", game / "client.exe"));  // a file leading out
    ASSERT_NO_FATAL_FAILURE(links.make(game / "inside", game / "alias"));              // a folder staying in
    ASSERT_NE(GetFileAttributesW((game / "plugins").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);

    PatchServer server;
    server.publish({{"plugins/victim.dll", "replaced"},
                    {"plugins/new/created.dll", "created"},
                    {"client.exe", "replaced"},
                    {"alias/ok.bin", "fine"}});
    EXPECT_EQ(run_patch(server.settings(), game.string(), PatchServer::kGame, {}),
              Outcome::failure("Falha ao atualizar 3 de 4 arquivo(s)."));

    EXPECT_EQ(read_file(outside / "victim.dll"), "precious");
    EXPECT_EQ(read_file(outside / "linked.exe"), "precious too");
    EXPECT_EQ(files_below(outside), (std::set<std::string>{"victim.dll", "linked.exe"}));
    EXPECT_EQ(read_file(game / "inside/ok.bin"), "fine");
}

}  // namespace
}  // namespace velmora::patcher
