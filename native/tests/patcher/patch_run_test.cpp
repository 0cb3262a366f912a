/*
 * Runs run_patch end to end against an HTTP test server and a temporary folder, then compares four
 * things: the outcome text, the progress events, the requests the server saw and the files on
 * disk. A test first sets up the server's manifest and files and any local copies, then starts the
 * run, because the run decides what to fetch by comparing the two sides. The tests share one
 * fixture class, but googletest builds a fresh fixture for each test, so folders, requests and
 * events do not carry over from one test to the next. The last test needs no server and pins the
 * JSON text of a single progress event.
 */
#include "velmora/patcher/patch_run.h"

#include <gtest/gtest.h>
#ifdef _WIN32
// clang-format off
#include <winsock2.h>  // before windows.h, for the test server
#include <windows.h>
// clang-format on
#else
#include <unistd.h>
#endif

#include <stdexcept>
#include <string>
#include <vector>

#include "patch_fixture.h"
#include "velmora/patcher/partial_file.h"
#include "velmora/platform/system_error.h"

namespace velmora::patcher {
namespace {

using namespace std::chrono_literals;
using testing::Entry;
using testing::files_below;
using testing::PatchServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Same text as summary(0), kept as a constant for the runs in which nothing had to be fetched.
constexpr char kSummary0[] = "Verificação concluída. 0 arquivo(s) atualizado(s).";

// Builds the success text for a given number of updated files. The wording must match the
// patcher's byte for byte, because outcomes are compared whole.
std::string summary(std::size_t count) {
    return "Verificação concluída. " + std::to_string(count) + " arquivo(s) atualizado(s).";
}

std::vector<std::uint32_t> percentages(const std::vector<PatchProgress>& events) {
    std::vector<std::uint32_t> values;
    values.reserve(events.size());
    for (const auto& event : events) {
        values.push_back(event.percentage);
    }
    return values;
}

// Holds the server, the target folder and the recorded events for one test. The server's request
// log covers the whole test, while events covers only the latest call of run.
class PatchRunTest : public ::testing::Test {
  protected:
    // Clears events first, so indexes and counts in a test refer to this run alone. Tests that
    // call run_patch directly skip this step, and their events add up over several calls.
    Outcome run(const std::string& folder) {
        events.clear();
        // The listener appends without a lock, so it relies on run_patch never calling it from two
        // threads at once, even while transfers run side by side.
        return run_patch(server.settings(), folder, PatchServer::kGame,
                         [this](const PatchProgress& progress) { events.push_back(progress); });
    }
    Outcome run() { return run(game.string()); }

    // Counts requests for files and leaves out the manifest, whose address has no "/files/" part.
    // The count is a total over every run made in the test.
    [[nodiscard]] std::size_t file_requests() {
        std::size_t count = 0;
        for (const auto& target : server.targets()) {
            count += target.find("/files/") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    TempDir temp;
    // Built from temp, so it must stay declared after it: members are initialized in declaration
    // order. Only the path is set here; the folder does not exist until a test or the run makes
    // it.
    std::filesystem::path game = temp.path() / "Lineage II";
    PatchServer server;
    std::vector<PatchProgress> events;
};

TEST_F(PatchRunTest, MissingFolderIsCreatedAndFilledWithEveryEventInOrder) {
    // Mixes both separators and one entry without a hash (the false). The backslash must become a
    // folder on disk, yet stay as written in the progress texts below.
    const std::vector<Entry> entries = {
        {"system/L2.exe", "binary client"}, {"system\\l2.ini", "[ini]"}, {"readme.txt", "hello", false}};
    server.publish(entries);

    const Outcome outcome = run();

    EXPECT_EQ(outcome, Outcome::success(summary(3)));
    EXPECT_EQ(read_file(game / "system/L2.exe"), "binary client");
    EXPECT_EQ(read_file(game / "system/l2.ini"), "[ini]");
    EXPECT_EQ(read_file(game / "readme.txt"), "hello");
    EXPECT_EQ(files_below(game), (std::set<std::string>{"system/L2.exe", "system/l2.ini", "readme.txt"}));

    // Three checks share the span from 15 to 50 and three downloads the span from 50 to 100,
    // rounded down. The second check is 15 + 35 * 1 / 3 = 26 and the second download is 50 + 50 *
    // 1 / 3 = 66.
    const std::vector<PatchProgress> expected = {
        {5, "Conectando ao servidor...", "Baixando manifesto..."},
        {15, "Verificando integridade...", "Analisando: system/L2.exe"},
        {26, "Verificando integridade...", "Analisando: system\\l2.ini"},
        {38, "Verificando integridade...", "Analisando: readme.txt"},
        {50, "Baixando atualizações (1 de 3)...", "Baixando: system/L2.exe"},
        {66, "Baixando atualizações (2 de 3)...", "Baixando: system\\l2.ini"},
        {83, "Baixando atualizações (3 de 3)...", "Baixando: readme.txt"},
        {100, "Arquivos atualizados!", "Pronto para jogar."},
    };
    // Stops the test on a wrong count, because both loops below index events by the length of
    // their expected lists, eight each.
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events[i].percentage, expected[i].percentage) << i;
        EXPECT_EQ(events[i].status_text, expected[i].status_text) << i;
        EXPECT_EQ(events[i].file_text, expected[i].file_text) << i;
    }

    // Each line also says which text it is and what goes into it, for a page in another language.
    const std::vector<std::pair<ProgressMessage, ProgressMessage>> messages = {
        {{"patch_connecting", {}}, {"patch_fetching_manifest", {}}},
        {{"patch_checking", {}}, {"patch_checking_file", {"system/L2.exe"}}},
        {{"patch_checking", {}}, {"patch_checking_file", {"system\\l2.ini"}}},
        {{"patch_checking", {}}, {"patch_checking_file", {"readme.txt"}}},
        {{"patch_downloading", {"1", "3"}}, {"patch_downloading_file", {"system/L2.exe"}}},
        {{"patch_downloading", {"2", "3"}}, {"patch_downloading_file", {"system\\l2.ini"}}},
        {{"patch_downloading", {"3", "3"}}, {"patch_downloading_file", {"readme.txt"}}},
        {{"patch_done", {}}, {"patch_ready", {}}},
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(events[i].status_message, messages[i].first) << i;
        EXPECT_EQ(events[i].file_message, messages[i].second) << i;
    }
}

TEST_F(PatchRunTest, ThreeEntriesTwoStaleGiveTheDocumentedPercentages) {
    const std::vector<Entry> entries = {{"a.dat", "aaa"}, {"b.dat", "bbb"}, {"c.dat", "ccc"}};
    server.publish(entries);
    // Makes b.dat current, so three files are checked but only two are fetched. The download steps
    // are therefore counted over two: 50, then 50 + 50 * 1 / 2 = 75.
    write_file(game / "b.dat", "bbb");

    EXPECT_EQ(run(), Outcome::success(summary(2)));
    EXPECT_EQ(percentages(events), (std::vector<std::uint32_t>{5, 15, 26, 38, 50, 75, 100}));
    EXPECT_EQ(events[4].file_text, "Baixando: a.dat");
    EXPECT_EQ(events[5].file_text, "Baixando: c.dat");
    EXPECT_EQ(events[5].status_text, "Baixando atualizações (2 de 2)...");
}

TEST_F(PatchRunTest, CheckPercentagesForOneSevenAndHundredEntries) {
    // The empty list for 100 entries means the individual values are not compared. That case is
    // held only to the rising order and the last check value.
    const std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> cases = {
        {1, {15}},
        {7, {15, 20, 25, 30, 35, 40, 45}},
        {100, {}},
    };
    for (const auto& [count, expected_checks] : cases) {
        std::vector<Entry> entries;
        for (std::size_t i = 0; i < count; ++i) {
            entries.push_back({"f" + std::to_string(i), "content " + std::to_string(i), false});
            // Writes exactly what is published, so nothing is stale and the events consist of
            // checks only. The folder is reused by the next case, which works because a given name
            // always gets the same content.
            write_file(game / entries.back().path, entries.back().content);
        }
        server.publish(entries);
        ASSERT_EQ(run(), Outcome::success(kSummary0)) << count;
        const auto values = percentages(events);
        // One connect event, one check for each entry and one final event. With the count assured,
        // cutting off the first and last value below leaves the checks alone.
        ASSERT_EQ(values.size(), count + 2);
        EXPECT_EQ(values.front(), 5u);
        EXPECT_EQ(values.back(), 100u);
        const std::vector<std::uint32_t> checks(values.begin() + 1, values.end() - 1);
        if (!expected_checks.empty()) {
            EXPECT_EQ(checks, expected_checks) << count;
        }
        EXPECT_TRUE(std::ranges::is_sorted(values));
        // The last of 100 checks is 15 + 35 * 99 / 100 = 49.65, cut to 49, so checking stays below
        // the 50 at which downloading starts. The condition also keeps back() from being called on
        // the empty list.
        EXPECT_EQ(checks.back(), count == 100 ? 49u : expected_checks.back());
    }
}

TEST_F(PatchRunTest, DownloadPercentagesForOneAndThreeElements) {
    server.publish({{"only", "1"}});
    ASSERT_EQ(run(), Outcome::success(summary(1)));
    EXPECT_EQ(percentages(events), (std::vector<std::uint32_t>{5, 15, 50, 100}));
    EXPECT_EQ(events[2].status_text, "Baixando atualizações (1 de 1)...");

    server.publish({{"x", "1"}, {"y", "2"}, {"z", "3"}});
    // Uses a second folder, so the file from the first run plays no part. The server is the same
    // one, now with the new list.
    ASSERT_EQ(run((temp.path() / "other").string()), Outcome::success(summary(3)));
    EXPECT_EQ(percentages(events), (std::vector<std::uint32_t>{5, 15, 26, 38, 50, 66, 83, 100}));
}

TEST_F(PatchRunTest, FolderAlreadyCurrentDownloadsNothing) {
    const std::vector<Entry> entries = {{"system/L2.exe", "client"}, {"data.bin", "data", false}};
    server.publish(entries);
    write_file(game / "system/L2.exe", "client");
    write_file(game / "data.bin", "DATA");  // no hash: the same length is enough

    EXPECT_EQ(run(), Outcome::success(kSummary0));
    // With two entries the second check is 15 + 35 / 2 = 32.5, cut to 32. No download event
    // follows, so the value jumps straight to 100.
    EXPECT_EQ(percentages(events), (std::vector<std::uint32_t>{5, 15, 32, 100}));
    EXPECT_EQ(file_requests(), 0u);
    EXPECT_EQ(read_file(game / "data.bin"), "DATA");
}

TEST_F(PatchRunTest, EmptyFileListSendsConnectAndFinalEvents) {
    // total_files says 5 while the list is empty. The run goes by the list: it succeeds with zero
    // updates and still creates the folder.
    server.set_manifest(R"({"version":"r1","total_files":5,"files":[]})");
    EXPECT_EQ(run(), Outcome::success(kSummary0));
    EXPECT_EQ(percentages(events), (std::vector<std::uint32_t>{5, 100}));
    EXPECT_TRUE(std::filesystem::is_directory(game));
}

TEST_F(PatchRunTest, ManifestFailuresEndTheRunAfterTheConnectEvent) {
    // Status errors name the code and its reason, and 599, which has no standard reason, gets a
    // placeholder. Bodies that arrive with 200 but cannot be used share one text: plain non-JSON,
    // JSON behind a UTF-8 byte order mark, and a size that is not a whole number.
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"{}", 404, "Servidor recusou o manifesto (HTTP 404 Not Found)."},
        {"{}", 500, "Servidor recusou o manifesto (HTTP 500 Internal Server Error)."},
        {"{}", 299 + 300, "Servidor recusou o manifesto (HTTP 599 <unknown status code>)."},
        {"not json", 200, "Falha ao processar manifesto: error decoding response body"},
        {"\xEF\xBB\xBF{\"version\":\"r1\",\"total_files\":0,\"files\":[]}", 200,
         "Falha ao processar manifesto: error decoding response body"},
        {R"({"version":"r1","total_files":0,"files":[{"path":"a","size":1.5}]})", 200,
         "Falha ao processar manifesto: error decoding response body"},
    };
    for (const auto& [body, status, text] : cases) {
        server.set_manifest(body, status);
        EXPECT_EQ(run(), Outcome::failure(text)) << status << " " << body;
        // Just the connect event: a run that fails at the manifest does not send the closing 100.
        EXPECT_EQ(percentages(events), (std::vector<std::uint32_t>{5}));
        EXPECT_FALSE(std::filesystem::exists(game)) << "the folder is made only after the manifest";
    }
}

TEST_F(PatchRunTest, RefusedConnectionNamesTheManifestAddress) {
    RunSettings settings = server.settings();
    settings.server_base = "http://127.0.0.1:" + std::to_string(velmora::testing::refused_port());
    const std::string address = settings.server_base + "/patches/lineage2_h5/manifest.json";
    const Outcome outcome = run_patch(settings, game.string(), "lineage2_h5",
                                      [this](const PatchProgress& progress) { events.push_back(progress); });
    // The address appears twice, once from the patcher's own wording and once inside the error
    // detail, so both have to be the full manifest address.
    EXPECT_EQ(outcome, Outcome::failure("Falha de conexão em " + address +
                                        ": error sending request for url (" + address + ")"));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(game));
}

TEST_F(PatchRunTest, ManifestRedirectsAreFollowedUpToTen) {
    server.set_manifest(R"({"version":"r1","total_files":0,"files":[]})");
    // Each hop redirects to the next lower number, and hop 0 redirects to the manifest. Starting
    // at /hop/N therefore takes N + 1 redirects.
    server.http().server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int left = std::stoi(req.matches[1]);
        res.set_redirect(
            left == 0 ? "/patches/lineage2_h5/manifest.json" : "/hop/" + std::to_string(left - 1), 302);
    });
    // The game id lands in the address as text, so "../hop/N" reaches the redirect chain.
    const auto run_through = [&](int hops) {
        // Starts at hops - 1 so that the number of redirects equals hops. The "#" turns the
        // "/manifest.json" that gets appended into a fragment, which is not sent to the server.
        // For 10, the path /patches/../hop/9 resolves to /hop/9.
        return run_patch(server.settings(), game.string(), "../hop/" + std::to_string(hops - 1) + "#",
                         [this](const PatchProgress& progress) { events.push_back(progress); });
    };
    EXPECT_EQ(run_through(10), Outcome::success(kSummary0));
    const std::string first = server.http().base() + "/patches/../hop/10#/manifest.json";
    // From /hop/10 the tenth redirect arrives at /hop/0, whose own redirect would be the eleventh.
    // The error therefore names /hop/0 as the failing address, while the text in front keeps the
    // address as first put together, with its dots and fragment.
    EXPECT_EQ(run_through(11),
              Outcome::failure("Falha de conexão em " + first + ": error following redirect for url (" +
                               server.http().url("/hop/0") + ")"));
}

TEST_F(PatchRunTest, StalledServerHitsTheWaitLimit) {
    server.http().server().Get("/patches/slow/manifest.json",
                               [&](const httplib::Request&, httplib::Response& res) {
                                   // Holds back the whole response for far longer than the 1000 ms
                                   // limit set below, so the run gives up before any header
                                   // arrives.
                                   server.http().wait_or_stop(20s);
                                   res.set_content("{}", "application/json");
                               });
    server.http().server().Get(
        "/patches/slow-body/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
            // Announces 100 bytes, sends the 11 bytes of {"version": and then stalls. The headers
            // have arrived by then, so the limit strikes while the body is being read and yields
            // the decoding error, not the connection error.
            res.set_content_provider(100, "application/json",
                                     [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset > 0) {
                                             server.http().wait_or_stop(20s);
                                             return false;
                                         }
                                         sink.write("{\"version\":", 11);
                                         return true;
                                     });
        });
    RunSettings settings = server.settings();
    settings.wait_limit = 1000ms;
    const std::string address = server.http().url("/patches/slow/manifest.json");
    // An empty listener is passed here, so a run has to work when nobody listens.
    EXPECT_EQ(run_patch(settings, game.string(), "slow", {}),
              Outcome::failure("Falha de conexão em " + address + ": error sending request for url (" +
                               address + ")"));
    EXPECT_EQ(run_patch(settings, game.string(), "slow-body", {}),
              Outcome::failure("Falha ao processar manifesto: error decoding response body"));
}

TEST_F(PatchRunTest, GameDirThatIsAFileFailsEveryDownload) {
    server.publish({{"a.txt", "1"}, {"sub/b.txt", "2"}});
    // A file takes the place of the game folder itself. Unlike the blocked parent in the next
    // test, this does not end the run early: both entries are checked, tried and counted as
    // failed, and the closing 100 is still sent.
    write_file(game, "I am a file");

    EXPECT_EQ(run(), Outcome::failure("Falha ao atualizar 2 de 2 arquivo(s)."));
    EXPECT_EQ(percentages(events), (std::vector<std::uint32_t>{5, 15, 32, 50, 75, 100}));
    EXPECT_EQ(read_file(game), "I am a file");
    EXPECT_EQ(files_below(temp.path()), (std::set<std::string>{"Lineage II"}));
}

TEST_F(PatchRunTest, FolderThatCannotBeCreatedGivesTheSystemErrorText) {
    server.publish({{"a.txt", "1"}});
    // The parent of the wanted folder is a file, so creating the folder fails. The run stops there
    // with the system's own message and only the connect event sent.
    write_file(temp.path() / "blocker", "file");
    const Outcome outcome = run((temp.path() / "blocker" / "game").string());
#ifdef _WIN32
    // The folder's name is taken by a file.
    EXPECT_EQ(outcome, Outcome::failure(platform::system_error_text(ERROR_ALREADY_EXISTS)));
#else
    EXPECT_EQ(outcome, Outcome::failure(platform::system_error_text(ENOTDIR)));
#endif
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(PatchRunTest, CapitalLetterHashNeverMatchesAndNeverReplaces) {
    Entry entry{"system/L2.exe", "new client"};
    auto object = testing::entry_json(entry);
    std::string upper = testing::sha256_hex(entry.content);
    for (char& c : upper) {
        // The cast to unsigned char is required because toupper is undefined for negative values
        // other than EOF, which a signed char can hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    object["hash"] = upper;
    // The manifest is put together by hand because publish would list its own hash instead of the
    // altered one.
    server.set_manifest(nlohmann::json{{"version", "r1"}, {"total_files", 1}, {"files", {object}}}.dump());
    server.serve_file(entry.path, entry.content);
    write_file(game / "system/L2.exe", "new client");

    // The local bytes equal the server's, but the hash comparison is case-sensitive, so the file
    // counts as stale and the download is then rejected for the same reason. A second round shows
    // that the first left nothing behind that changes the result.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(run(), Outcome::failure("Falha ao atualizar 1 de 1 arquivo(s).")) << round;
        EXPECT_EQ(events.size(), 4u);
    }
    EXPECT_EQ(file_requests(), 2u);  // fetched again on every run
    EXPECT_EQ(files_below(game), (std::set<std::string>{"system/L2.exe"}));
}

TEST_F(PatchRunTest, EntriesPointingOutsideAreNeitherExaminedNorFetched) {
    // Covers parent steps, absolute paths, a leading backslash, drive letters with and without a
    // separator, and a network share. The same list must be rejected on every platform, not only
    // where a form has special meaning.
    const std::vector<std::string> outside = {
        "../escape.txt",  "a/../../escape.txt", "/tmp/velmora-escape.txt",     "\\escape.txt",
        "C:\\escape.txt", "c:escape.txt",       R"(\\server\share\escape.txt)"};
    std::vector<Entry> entries;
    entries.reserve(outside.size() + 1);
    for (const auto& path : outside) {
        entries.push_back({path, "bad"});
    }
    entries.push_back({"inside.txt", "good"});
    server.publish(entries);

    EXPECT_EQ(run(), Outcome::success(summary(1)));
    // With seven outside entries this is 11: the connect event, eight checks, one download and the
    // final event. Outside entries are still announced as checked, but count neither as updates
    // nor as failures.
    ASSERT_EQ(events.size(), 2 + outside.size() + 1 + 1);
    for (std::size_t i = 0; i < outside.size(); ++i) {
        EXPECT_EQ(events[1 + i].file_text, "Analisando: " + outside[i]);
    }
    EXPECT_EQ(events[outside.size() + 2].file_text, "Baixando: inside.txt");
    // The manifest and inside.txt; no request went out for an outside entry.
    EXPECT_EQ(server.targets().size(), 2u);
    EXPECT_EQ(files_below(temp.path()), (std::set<std::string>{"Lineage II/inside.txt"}));
    EXPECT_FALSE(std::filesystem::exists("/tmp/velmora-escape.txt"));
}

TEST_F(PatchRunTest, BackslashAndSpacePathsReachTheServerAsUrlPaths) {
    server.publish({{"system\\Jogo Novo.exe", "exe"}, {"my folder/ünï.txt", "txt"}});
    // A u8 literal is converted to a path as UTF-8, whereas a plain narrow string would be read in
    // the active code page on Windows and could name another file.
    const std::filesystem::path unicode_name = u8"ünï.txt";

    EXPECT_EQ(run(), Outcome::success(summary(2)));
    const auto targets = server.targets();
    // Guards the iterators below, which skip the first target, the manifest request.
    ASSERT_EQ(targets.size(), 3u);
    // Transfers run side by side, so they may reach the server in either order.
    EXPECT_EQ((std::set<std::string>(targets.begin() + 1, targets.end())),
              (std::set<std::string>{server.file_target("system/Jogo%20Novo.exe"),
                                     server.file_target("my%20folder/%C3%BCn%C3%AF.txt")}));
    EXPECT_EQ(read_file(game / "system" / "Jogo Novo.exe"), "exe");
    EXPECT_EQ(read_file(game / "my folder" / unicode_name), "txt");
    EXPECT_EQ(events[1].file_text, "Analisando: system\\Jogo Novo.exe");
}

TEST_F(PatchRunTest, DuplicatedStaleEntryIsFetchedAndCountedTwice) {
    const Entry entry{"twice.dat", "content"};
    // Lists the same entry at both ends, with another between them. Entries are not merged: each
    // one is checked, fetched and counted, giving three requests for two distinct files.
    server.set_manifest(testing::manifest_json({entry, {"other", "o"}, entry}));
    server.serve_file(entry.path, entry.content);
    server.serve_file("other", "o");

    EXPECT_EQ(run(), Outcome::success(summary(3)));
    EXPECT_EQ(file_requests(), 3u);
    EXPECT_EQ(read_file(game / "twice.dat"), "content");
}

TEST_F(PatchRunTest, NoHashEntryJudgedByLengthAlone) {
    // "server" and "LOCAL!" are both six bytes long, so the first file counts as current despite
    // its different content. "local copy" has ten bytes and is replaced.
    server.publish({{"same-length.txt", "server", false}, {"other-length.txt", "server", false}});
    write_file(game / "same-length.txt", "LOCAL!");
    write_file(game / "other-length.txt", "local copy");

    EXPECT_EQ(run(), Outcome::success(summary(1)));
    EXPECT_EQ(read_file(game / "same-length.txt"), "LOCAL!");
    EXPECT_EQ(read_file(game / "other-length.txt"), "server");
}

TEST_F(PatchRunTest, FailedDownloadsLeaveTargetsAsTheyWere) {
    // Every way a download can go wrong, with and without a hash. Each target holds an old copy.
    server.publish({{"error-hashed", "A1"},
                    {"error-plain", "B1", false},
                    {"cut-hashed", std::string(4000, 'c')},
                    {"cut-plain", std::string(4000, 'd'), false},
                    {"wrong-content", "E1"},
                    {"wrong-length", "F1", false},
                    {"good", "G1"}});
    // These calls come after publish and override what it set up, so the manifest still lists the
    // original sizes and hashes while the responses differ.
    server.answer_file_with("error-hashed", 500);
    server.answer_file_with("error-plain", 404);
    server.cut_file("cut-hashed");
    server.cut_file("cut-plain");
    // "E2" has the listed length and fails on the hash alone. "F-longer" has no hash to fail on
    // and is caught by its eight bytes against the listed two.
    server.serve_file("wrong-content", "E2");
    server.serve_file("wrong-length", "F-longer");
    for (const char* name : {"error-hashed", "error-plain", "cut-hashed", "cut-plain", "wrong-content",
                             "wrong-length", "good"}) {
        // Three bytes match none of the listed lengths, so the entries without a hash are stale as
        // well and all seven are fetched.
        write_file(game / name, "old");
    }

    EXPECT_EQ(run(), Outcome::failure("Falha ao atualizar 6 de 7 arquivo(s)."));
    // Connect and final events, plus seven checks and seven downloads: failed transfers are
    // announced like the others.
    EXPECT_EQ(events.size(), 2u + 7 + 7);
    EXPECT_EQ(events.back().percentage, 100u);
    for (const char* name :
         {"error-hashed", "error-plain", "cut-hashed", "cut-plain", "wrong-content", "wrong-length"}) {
        EXPECT_EQ(read_file(game / name), "old") << name;
    }
    EXPECT_EQ(read_file(game / "good"), "G1");
    // Only the files whose transfers broke off keep what arrived, with a hash or without, for the next run
    // to continue.
    // The one without a digest has its record beside it: as far as it got, on this start of the system.
    std::set<std::string> left = files_below(game);
    std::erase_if(left, [](const std::string& name) { return !name.starts_with(".velmora-"); });
    std::multiset<std::string> kept;
    std::vector<std::uint64_t> vouched;
    for (const auto& name : left) {
        // A record is named after its partial file with the suffix added, so cutting the suffix
        // off gives the file it vouches for.
        if (name.ends_with(kRecordSuffix)) {
            const std::filesystem::path partial = game / name.substr(0, name.size() - kRecordSuffix.size());
            vouched.push_back(trusted_partial_length(partial, std::filesystem::file_size(partial)));
        } else {
            kept.insert(read_file(game / name));
        }
    }
    // Half of each 4000-byte file arrived before the cut. Comparing contents in a multiset avoids
    // depending on the partial files' names or order, and an extra leftover, such as one from the
    // rejected downloads, would show up.
    EXPECT_EQ(kept, (std::multiset<std::string>{std::string(2000, 'c'), std::string(2000, 'd')}));
    EXPECT_EQ(vouched, std::vector<std::uint64_t>{2000});
}

TEST_F(PatchRunTest, PartialAnEarlierRunLeftIsContinuedFromWhereItStopped) {
    const Entry entry{"data/big.bin", std::string(3000, 'a') + std::string(3000, 'b')};
    server.publish({entry});
    // partial_name works from the listing, so path, size and hash are given here as the manifest
    // has them. A mismatch would produce a name the run does not look for.
    const ServerFile listed{entry.path, entry.content.size(), std::nullopt,
                            testing::sha256_hex(entry.content)};
    // Leaves the first 2500 of 6000 bytes beside the target. The request must then ask from offset
    // 2500, and the joined result must match the hash of the whole file.
    write_file(game / "data" / partial_name(listed), entry.content.substr(0, 2500));

    EXPECT_EQ(run(), Outcome::success(summary(1)));
    EXPECT_EQ(server.ranges(), std::vector<std::string>{"bytes=2500-"});
    EXPECT_EQ(read_file(game / "data/big.bin"), entry.content);
    EXPECT_EQ(files_below(game), std::set<std::string>{"data/big.bin"});
}

TEST_F(PatchRunTest, TargetThatIsAFolderCannotBeReplaced) {
    server.publish({{"slot", "file"}, {"after", "ok"}});
    // The inner folder keeps slot from being empty, so it cannot simply be swapped for a file. The
    // failure stays with this entry, and the next one is still fetched.
    std::filesystem::create_directories(game / "slot" / "inner");

    EXPECT_EQ(run(), Outcome::failure("Falha ao atualizar 1 de 2 arquivo(s)."));
    EXPECT_TRUE(std::filesystem::is_directory(game / "slot" / "inner"));
    EXPECT_EQ(files_below(game), (std::set<std::string>{"after"}));
}

#ifdef _WIN32
// Another program holds the target open without sharing it: the download cannot replace it.
TEST_F(PatchRunTest, TargetHeldOpenWithoutSharingIsLeftAsItWas) {
    server.publish({{"held", "novo"}, {"free", "novo"}});
    write_file(game / "held", "velho");
    // Share mode 0 refuses every other open of the file while the handle lives, including the
    // access needed to replace it.
    const HANDLE holder = CreateFileW((game / "held").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const Outcome outcome = run();
    // Closed before the checks, since read_file could not open the target while it is held.
    CloseHandle(holder);
    EXPECT_EQ(outcome, Outcome::failure("Falha ao atualizar 1 de 2 arquivo(s)."));
    EXPECT_EQ(read_file(game / "held"), "velho");
    EXPECT_EQ(read_file(game / "free"), "novo");
    EXPECT_EQ(files_below(game), (std::set<std::string>{"free", "held"}));
}
#else
// Folder modes are POSIX; on Windows the counterpart is a target held open without sharing (above).
TEST_F(PatchRunTest, ReadOnlyFolderFailsTheDownloadWithoutLeftovers) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    server.publish({{"ro/file", "x"}});
    std::filesystem::create_directories(game / "ro");
    // Read and execute without write lets the run look into the folder but not create anything
    // there, not even a partial file.
    std::filesystem::permissions(game / "ro",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_EQ(run(), Outcome::failure("Falha ao atualizar 1 de 1 arquivo(s)."));
    std::filesystem::permissions(game / "ro", std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_empty(game / "ro"));
}
#endif

TEST_F(PatchRunTest, ThrowingListenerDoesNotChangeTheRun) {
    server.publish({{"a", "1"}});
    int calls = 0;
    const Outcome outcome =
        run_patch(server.settings(), game.string(), PatchServer::kGame, [&](const PatchProgress&) {
            // Counted before the throw, so four calls prove that the listener is still called
            // after it has thrown: connect, check, download and final.
            ++calls;
            throw std::runtime_error("listener gone");
        });
    EXPECT_EQ(outcome, Outcome::success(summary(1)));
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(read_file(game / "a"), "1");
}

TEST_F(PatchRunTest, OneTransferAtATimeKeepsOneConnectionForTheWholeRun) {
    server.publish({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    RunSettings settings = server.settings();
    settings.max_transfers = 1;
    ASSERT_EQ(run_patch(settings, game.string(), PatchServer::kGame, {}), Outcome::success(summary(3)));
    // The manifest and three files make four requests. They all come from one client port, which
    // means the connection was reused after the manifest and between files.
    EXPECT_EQ(server.targets().size(), 4u);
    EXPECT_EQ(server.client_ports().size(), 1u);
}

TEST(PatchProgressJson, KeepsMemberOrderAndEscapesText) {
    // Compared as text, not as parsed JSON, because parsing would hide a change in member order.
    EXPECT_EQ(
        to_json({5, "Conectando ao servidor...", "Baixando manifesto..."}),
        R"({"percentage":5,"status_text":"Conectando ao servidor...","file_text":"Baixando manifesto..."})");
    EXPECT_EQ(to_json({50, "Baixando atualizações (1 de 3)...", "Baixando: a\\b \"c\""}),
              "{\"percentage\":50,\"status_text\":\"Baixando atualizações (1 de 3)...\","
              "\"file_text\":\"Baixando: a\\\\b \\\"c\\\"\"}");
    // The page's form adds the keys after the texts; the tool's form above has none.
    EXPECT_EQ(
        to_json({50,
                 "Baixando atualizações (1 de 3)...",
                 "Baixando: a",
                 {"patch_downloading", {"1", "3"}},
                 {"patch_downloading_file", {"a"}}},
                ProgressJson::texts_and_keys),
        R"({"percentage":50,"status_text":"Baixando atualizações (1 de 3)...","file_text":"Baixando: a",)"
        R"("status_key":"patch_downloading","status_args":["1","3"],)"
        R"("file_key":"patch_downloading_file","file_args":["a"]})");
}

}  // namespace
}  // namespace velmora::patcher
