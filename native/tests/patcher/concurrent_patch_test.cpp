// The download pass with several transfers at once: what the page and the folder see must not depend on
// how many run side by side, the server never sees more than the limit, and a transfer that breaks off
// while others run is handled as it is alone.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "patch_fixture.h"
#include "velmora/patcher/patch_run.h"

namespace velmora::patcher {
namespace {

using namespace std::chrono_literals;
using testing::Entry;
using testing::files_below;
using testing::PatchServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

std::string summary(std::size_t count) {
    return "Verificação concluída. " + std::to_string(count) + " arquivo(s) atualizado(s).";
}

// Everything a run leaves that someone could observe: its result, its events, and the folder afterwards.
struct Observed {
    Outcome outcome = Outcome::success("");
    std::vector<std::string> events;            // the JSON of every "patcher-progress" event, in order
    std::map<std::string, std::string> folder;  // every file below the game folder and its content

    bool operator==(const Observed&) const = default;
};

// A tree of files on the server and in the game folder before the run.
struct Tree {
    const char* name;
    std::function<void(PatchServer&, const fs::path& game)> prepare;
    std::string expected_outcome;
    std::size_t expected_events;
};

Observed run_tree(const Tree& tree, std::size_t max_transfers) {
    TempDir temp;
    const fs::path game = temp.path() / "game";
    PatchServer server;
    tree.prepare(server, game);
    RunSettings settings = server.settings();
    settings.max_transfers = max_transfers;
    Observed observed;
    observed.outcome =
        run_patch(settings, game.string(), PatchServer::kGame,
                  [&](const PatchProgress& event) { observed.events.push_back(to_json(event)); });
    if (fs::exists(game)) {
        for (const auto& name : files_below(game)) {
            // A kept partial's name carries no run-specific part, so it compares as it is.
            observed.folder[name] = read_file(game / name);
        }
    }
    return observed;
}

std::vector<Entry> numbered(std::size_t count, std::size_t first_size) {
    std::vector<Entry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries.push_back({"data/f" + std::to_string(i) + ".bin",
                           std::string(first_size + i * 997, static_cast<char>('a' + i % 26)), i % 3 != 2});
    }
    return entries;
}

// Content of `size` bytes that differs from byte to byte, so that a piece written twice, left out or out of
// place changes it.
std::string varied(std::size_t size, unsigned salt) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        content[i] = static_cast<char>((i * 131 + salt + i / 4099) & 0xFF);
    }
    return content;
}

// Large bodies (past 1 MiB) go to disk through a writer of their own, small ones at the end: both kinds
// are in the trees below.
constexpr std::size_t kLarge = (std::size_t{3} << 20) + 12345;

TEST(ConcurrentPatchRun, SameEventsResultsAndFolderWithOneOrSixTransfers) {
    const std::vector<Tree> trees = {
        {"empty",
         [](PatchServer& server, const fs::path&) {
             server.set_manifest(R"({"version":"r1","total_files":0,"files":[]})");
         },
         summary(0), 2},
        {"current",
         [](PatchServer& server, const fs::path& game) {
             const auto entries = numbered(12, 100);
             server.publish(entries);
             for (const auto& entry : entries) {
                 write_file(game / entry.path, entry.content);
             }
         },
         summary(0), 14},
        {"mixed",
         // Early elements answer slowest, so with several at once they end after later ones.
         [](PatchServer& server, const fs::path& game) {
             auto entries = numbered(16, 3000);
             entries.push_back(entries[5]);  // a stale one, listed twice
             entries.push_back({"data/large.pak", varied(kLarge, 1)});
             entries.push_back({"data/large-plain.pak", varied(kLarge / 2, 2), false});
             server.publish(entries);
             for (std::size_t i = 0; i < 16; ++i) {
                 server.delay_file(entries[i].path, std::chrono::milliseconds((16 - i) * 8));
                 if (i % 4 == 0) {
                     write_file(game / entries[i].path, entries[i].content);  // current
                 } else if (i % 4 == 1) {
                     write_file(game / entries[i].path, "stale");
                 }
             }
         },
         summary(15), 2 + 19 + 15},
        {"failures",
         [](PatchServer& server, const fs::path& game) {
             server.publish({{"error-hashed", "A1"},
                             {"error-plain", "B1", false},
                             {"cut-hashed", std::string(6000, 'c')},
                             {"cut-plain", std::string(6000, 'd'), false},
                             {"wrong-content", "E1"},
                             {"slot", "a folder stands here"},
                             {"good-1", std::string(9000, 'g')},
                             {"good-2", "G2", false},
                             {"cut-large", varied(kLarge, 3)},
                             {"wrong-large", varied(kLarge, 4)}});
             server.answer_file_with("error-hashed", 500);
             server.answer_file_with("error-plain", 404);
             server.cut_file("cut-hashed", 60ms);
             server.cut_file("cut-plain", 30ms);
             server.serve_file("wrong-content", "E2");
             server.cut_file("cut-large", 40ms);
             server.serve_file("wrong-large", varied(kLarge, 5));
             server.delay_file("good-1", 50ms);
             for (const char* name :
                  {"error-hashed", "error-plain", "cut-hashed", "cut-plain", "wrong-content"}) {
                 write_file(game / name, "old");
             }
             fs::create_directories(game / "slot" / "inner");
             write_file(game / "slot" / "inner" / "kept", "kept");
         },
         "Falha ao atualizar 8 de 10 arquivo(s).", 2 + 10 + 10},
    };
    for (const Tree& tree : trees) {
        const Observed alone = run_tree(tree, 1);
        const Observed side_by_side = run_tree(tree, 6);
        EXPECT_EQ(alone.outcome.text(), tree.expected_outcome) << tree.name;
        EXPECT_EQ(alone.events.size(), tree.expected_events) << tree.name;
        EXPECT_EQ(side_by_side.outcome, alone.outcome) << tree.name;
        EXPECT_EQ(side_by_side.events, alone.events) << tree.name;
        EXPECT_EQ(side_by_side.folder, alone.folder) << tree.name;
    }

    // What a broken-off transfer kept for the next run is exactly the part that arrived, large or small,
    // with a hash or without.
    const Observed failures = run_tree(trees.back(), 6);
    std::multiset<std::size_t> kept;
    for (const auto& [name, content] : failures.folder) {
        if (name.ends_with(".part")) {
            kept.insert(content.size());
            EXPECT_TRUE(content == varied(kLarge, 3).substr(0, kLarge / 2) ||
                        content == std::string(3000, 'c') || content == std::string(3000, 'd'))
                << name;
        }
    }
    EXPECT_EQ(kept, (std::multiset<std::size_t>{3000, 3000, kLarge / 2}));
}

TEST(ConcurrentPatchRun, ServerNeverSeesMoreThanTheLimitAtOnce) {
    const auto entries = numbered(24, 500);
    for (const std::size_t limit : {1U, 3U, 6U}) {
        TempDir temp;
        PatchServer server;
        server.publish(entries);
        for (const auto& entry : entries) {
            server.delay_file(entry.path, 15ms);
        }
        RunSettings settings = server.settings();
        settings.max_transfers = limit;
        ASSERT_EQ(run_patch(settings, (temp.path() / "game").string(), PatchServer::kGame, {}),
                  Outcome::success(summary(entries.size())))
            << limit;
        EXPECT_LE(server.most_in_flight(), static_cast<int>(limit)) << limit;
        if (limit > 1) {
            EXPECT_GT(server.most_in_flight(), 1) << limit;  // they do run side by side
        }
        // Connections are kept from one request to the next: no more than `limit` of them in all.
        EXPECT_LE(server.client_ports().size(), limit) << limit;
        for (const auto& entry : entries) {
            EXPECT_EQ(read_file(temp.path() / "game" / entry.path), entry.content) << limit;
        }
    }
}

TEST(ConcurrentPatchRun, TransferBrokenOffWhileOthersRunLeavesItsTargetAndIsReported) {
    TempDir temp;
    const fs::path game = temp.path() / "game";
    PatchServer server;
    auto entries = numbered(8, 2000);
    const Entry broken{"broken.bin", std::string(8000, 'b')};
    entries.insert(entries.begin() + 1, broken);
    server.publish(entries);
    // It breaks off while the others are still arriving.
    server.cut_file(broken.path, 100ms);
    for (const auto& entry : entries) {
        if (entry.path != broken.path) {
            server.delay_file(entry.path, 40ms);
        }
    }
    write_file(game / broken.path, "old copy");

    std::vector<PatchProgress> events;
    RunSettings settings = server.settings();
    settings.max_transfers = 6;
    EXPECT_EQ(run_patch(settings, game.string(), PatchServer::kGame,
                        [&](const PatchProgress& event) { events.push_back(event); }),
              Outcome::failure("Falha ao atualizar 1 de 9 arquivo(s)."));
    EXPECT_EQ(read_file(game / broken.path), "old copy");
    for (const auto& entry : entries) {
        if (entry.path != broken.path) {
            EXPECT_EQ(read_file(game / entry.path), entry.content) << entry.path;
        }
    }
    ASSERT_EQ(events.size(), 2u + 9 + 9);
    EXPECT_EQ(events[11].file_text, "Baixando: broken.bin");
    EXPECT_EQ(events.back().percentage, 100u);
}

TEST(ConcurrentPatchRun, TransferFiguresCountUpToTheListedBytesAtMostFourTimesASecond) {
    TempDir temp;
    PatchServer server;
    std::vector<Entry> entries = numbered(6, 20000);
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        total += entry.content.size();
    }
    server.publish(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        server.delay_file(entries[i].path, std::chrono::milliseconds(150 * (i + 1)));
    }

    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<Clock::time_point, TransferProgress>> figures;
    std::size_t progress_events = 0;
    std::size_t transfer_after_final = 0;
    RunSettings settings = server.settings();
    settings.max_transfers = 2;
    const Outcome outcome = run_patch(
        settings, (temp.path() / "game").string(), PatchServer::kGame,
        [&](const PatchProgress&) { ++progress_events; },
        [&](const TransferProgress& figure) {
            figures.emplace_back(Clock::now(), figure);
            transfer_after_final += progress_events == 2 + 6 + 6 ? 1 : 0;
        });

    ASSERT_EQ(outcome, Outcome::success(summary(6)));
    EXPECT_EQ(progress_events, 2u + 6 + 6);  // the page's events do not change
    EXPECT_EQ(transfer_after_final, 0u);
    ASSERT_GE(figures.size(), 3u);
    EXPECT_EQ(figures.front().second.bytes_done, 0u);
    EXPECT_EQ(figures.front().second.bytes_per_second, 0u);
    bool moving = false;
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const TransferProgress& figure = figures[i].second;
        EXPECT_EQ(figure.bytes_to_fetch, total);
        EXPECT_LE(figure.bytes_done, total);
        moving = moving || figure.bytes_per_second > 0;
        if (i > 0) {
            EXPECT_GE(figure.bytes_done, figures[i - 1].second.bytes_done);
            // The engine keeps 250 ms between figures, but for the last, which closes the pass; the margin
            // is for when the test's clock is read.
            if (i + 1 < figures.size()) {
                EXPECT_GE(figures[i].first - figures[i - 1].first, 200ms) << i;
            }
        }
    }
    EXPECT_TRUE(moving);
    EXPECT_GT(figures.back().second.bytes_done, 0u);
}

TEST(TransferProgressJson, KeepsMemberOrder) {
    EXPECT_EQ(
        to_json(TransferProgress{312000000, 1200000000, 45000000}),
        R"({"bytes_done":312000000,"bytes_to_fetch":1200000000,"bytes_per_second":45000000,)"
        R"("bytes_to_receive":0,"bytes_received":0,"seconds_left":null,"paused":false,"speed_limit":0})");
    EXPECT_EQ(
        to_json(TransferProgress{312000000, 1200000000, 45000000, 900000000, 12000000, 20, true, 5000000}),
        R"({"bytes_done":312000000,"bytes_to_fetch":1200000000,"bytes_per_second":45000000,)"
        R"("bytes_to_receive":900000000,"bytes_received":12000000,"seconds_left":20,"paused":true,)"
        R"("speed_limit":5000000})");
}

}  // namespace
}  // namespace velmora::patcher
