// The start-up check: a file whose recorded stamp still holds, with the manifest's digest unchanged, is taken
// as current without being read; anything else about the record file means reading the file.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "patch_fixture.h"
#include "velmora/platform/file.h"

namespace velmora::patcher {
namespace {

using testing::PatchServer;
using testing::read_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_file;

constexpr char kRecords[] = ".velmora-verified.json";

nlohmann::json record_of(const std::filesystem::path& file, const std::string& path,
                         const std::string& hash) {
    std::error_code error;
    const auto stamp = platform::file_stamp(file, error);
    EXPECT_TRUE(stamp) << error.message();
    return {{"path", path},
            {"hash", hash},
            {"size", stamp->size},
            {"modified_ns", stamp->modified_ns},
            {"changed_ns", stamp->changed_ns},
            {"device", stamp->device},
            {"file_id", stamp->file_id}};
}

// The local file differs from the published one, but its record claims the published digest: a check that
// trusts the record finds nothing to fetch, one that reads the file fetches it. The other way round, a file
// that holds the published content but whose record still holding names other content is found changed
// unread, by either check.
TEST(CheckRecordsTest, TrustsOnlyARecordThatStillHoldsAndOnlyForTheStartUpCheck) {
    const std::string published = "published content";
    struct Case {
        const char* name;
        bool quick;
        std::function<void(nlohmann::json& document)> change;
        std::size_t fetched;
    };
    const std::vector<Case> cases = {
        {"record holds", true, [](nlohmann::json&) {}, 0},
        {"the player's own verify", false, [](nlohmann::json&) {}, 1},
        {"size differs", true, [](nlohmann::json& d) { d["files"][0]["size"] = 1; }, 1},
        {"touched (modification time)", true, [](nlohmann::json& d) { d["files"][0]["modified_ns"] = 5; }, 1},
        {"replaced with the same size and time (change time)", true,
         [](nlohmann::json& d) {
             d["files"][0]["changed_ns"] = d["files"][0]["changed_ns"].get<std::int64_t>() - 1;
         },
         1},
        {"replaced (identity)", true,
         [](nlohmann::json& d) {
             d["files"][0]["file_id"] = d["files"][0]["file_id"].get<std::uint64_t>() + 1;
         },
         1},
        {"manifest digest changed", true,
         [](nlohmann::json& d) { d["files"][0]["hash"] = std::string(64, '0'); }, 1},
        {"foreign format", true, [](nlohmann::json& d) { d["format"] = "other-1"; }, 1},
        {"unknown members, nested, passed over", true,
         [](nlohmann::json& d) {
             d["files"][0]["note"] = {{"seen", {1, {{"by", "tool"}}}}};
             d["comment"] = {nullptr, 2.5, {{"files", 3}}};
         },
         0},
        {"damaged", true, [](nlohmann::json& d) { d = "not records"; }, 1},
        {"a record without a member", true, [](nlohmann::json& d) { d["files"][0].erase("device"); }, 1},
        {"a member of the wrong kind", true, [](nlohmann::json& d) { d["files"][0]["size"] = "17"; }, 1},
        {"a record that is no object", true, [](nlohmann::json& d) { d["files"].push_back(5); }, 1},
        {"records that are no list", true, [](nlohmann::json& d) { d["files"] = d["files"][0]; }, 1},
        {"a format of the wrong kind", true, [](nlohmann::json& d) { d["format"] = 1; }, 1},
        {"missing", true, [](nlohmann::json& d) { d = nullptr; }, 1},
    };
    const auto other_content = [](nlohmann::json& d) { d["files"][0]["hash"] = sha256_hex("older content"); };
    const std::vector<Case> current_file_cases = {
        {"recorded as other content, start-up check", true, other_content, 1},
        {"recorded as other content, the player's own verify", false, other_content, 1},
        {"recorded as other content, touched since", false,
         [&](nlohmann::json& d) {
             other_content(d);
             d["files"][0]["modified_ns"] = 5;
         },
         0},
    };
    const auto run_case = [&](const Case& check, const std::string& local) {
        SCOPED_TRACE(check.name);
        TempDir dir;
        PatchServer server;
        server.publish({{"system/l2.ini", published}});
        const auto game = dir.path() / "game";
        write_file(game / "system/l2.ini", local);
        nlohmann::json document = {
            {"format", "velmora-verified-1"},
            {"files", {record_of(game / "system/l2.ini", "system/l2.ini", sha256_hex(published))}}};
        check.change(document);
        if (!document.is_null()) {
            write_file(game / kRecords, document.dump());
        }
        auto settings = server.settings();
        settings.trust_check_records = check.quick;
        const auto outcome = run_patch(settings, game.string(), PatchServer::kGame, {});
        EXPECT_EQ(outcome.text(),
                  "Verificação concluída. " + std::to_string(check.fetched) + " arquivo(s) atualizado(s).");
    };
    for (const Case& check : cases) {
        run_case(check, "local content");
    }
    for (const Case& check : current_file_cases) {
        run_case(check, published);
    }
}

// A run records the files it read and found current and the files it put in place, and never lists, removes
// or fetches the record file.
TEST(CheckRecordsTest, ARunRecordsWhatItFoundCurrentAndWhatItFetchedAndPassesOverTheRecordFile) {
    TempDir dir;
    PatchServer server;
    const auto game = dir.path() / "game";
    write_file(game / "a.txt", "alpha");
    write_file(game / "b.txt", "stale");
    write_file(game / "d.txt", "changed just now");
    server.publish({{"a.txt", "alpha"},
                    {"b.txt", "beta"},
                    {"c/new.txt", "gamma"},
                    {"d.txt", "changed just now"},
                    {".VELMORA-verified.json", "hostile"}});
    // Files changed within the last moments are not recorded (their clock may not have moved yet), nor files
    // whose time lies ahead of the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    write_file(game / "d.txt", "changed just now");
    std::filesystem::last_write_time(game / "d.txt",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    const auto outcome = run_patch(server.settings(), game.string(), PatchServer::kGame, {});
    EXPECT_EQ(outcome.text(), "Verificação concluída. 2 arquivo(s) atualizado(s).");
    EXPECT_EQ(read_file(game / "b.txt"), "beta");
    // What was fetched is recorded at once with the stamp it has, so the start-up check that follows an
    // install reads none of it; the file changed just before the run is read again next time.
    const auto document = nlohmann::json::parse(read_file(game / kRecords));
    EXPECT_EQ(document["files"],
              nlohmann::json::array({record_of(game / "a.txt", "a.txt", sha256_hex("alpha")),
                                     record_of(game / "b.txt", "b.txt", sha256_hex("beta")),
                                     record_of(game / "c/new.txt", "c/new.txt", sha256_hex("gamma"))}));

    // A start-up check that finds every record still holding leaves the file as it was.
    std::error_code error;
    const auto written = platform::file_stamp(game / kRecords, error);
    ASSERT_TRUE(written);
    auto quick = server.settings();
    quick.trust_check_records = true;
    EXPECT_EQ(run_patch(quick, game.string(), PatchServer::kGame, {}).text(),
              "Verificação concluída. 0 arquivo(s) atualizado(s).");
    EXPECT_EQ(platform::file_stamp(game / kRecords, error), written);
}

}  // namespace
}  // namespace velmora::patcher
