// A changed large file rebuilt from the chunks the player already has, with only the missing ones fetched,
// against a real HTTP server that answers ranges (several in one multipart answer too).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "delta_support.h"
#include "patch_fixture.h"

namespace velmora::patcher {
namespace {

using testing::Entry;
using testing::index_of;
using testing::PatchServer;
using testing::random_content;
using testing::read_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

constexpr std::size_t kBase = std::size_t{3} << 20;

// Bytes the Range headers asked for, together.
std::uint64_t ranged_bytes(const std::vector<std::string>& ranges) {
    std::uint64_t total = 0;
    for (const auto& header : ranges) {
        std::string_view list = std::string_view(header).substr(6);  // "bytes="
        while (!list.empty()) {
            const auto comma = list.find(',');
            const auto range = list.substr(0, comma);
            const auto dash = range.find('-');
            total += std::stoull(std::string(range.substr(dash + 1))) -
                     std::stoull(std::string(range.substr(0, dash))) + 1;
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    return total;
}

TEST(DeltaRebuildTest, RebuildsEachKindOfEditByteForByteFetchingLittleMoreThanTheChange) {
    const std::string base = random_content(kBase, 7);
    const std::string patch = random_content(40000, 8);
    struct Case {
        const char* name;
        std::string old_content;
        std::string new_content;
        std::uint64_t most_fetched;  // bytes asked for with ranges, at most
    };
    std::string last_byte_changed = base;
    last_byte_changed.back() ^= 1;
    // Large enough to be searched in two halves at once: what lies on either side of the seam is found.
    const std::string large = random_content(std::size_t{40} << 20, 11);
    const std::string large_edited = large.substr(0, 5000000) + patch + large.substr(5000000, 25000000) +
                                     random_content(40000, 12) + large.substr(30000000);
    const std::vector<Case> cases = {
        {"insert", base, base.substr(0, 1000000) + patch + base.substr(1000000), 200000},
        {"delete", base, base.substr(0, 1000000) + base.substr(1040000), 200000},
        {"overwrite", base, base.substr(0, 2000000) + patch + base.substr(2040000), 200000},
        {"append", base, base + patch, 200000},
        {"truncate", base, base.substr(0, 2500000), 0},
        {"reorder", base, base.substr(1500000) + base.substr(0, 1500000), 200000},
        {"empty old file", "", base, kBase},
        {"all but the last byte", base, last_byte_changed, 0},
        {"large file, an insert in each half", large, large_edited, 400000},
    };
    for (const Case& edit : cases) {
        SCOPED_TRACE(edit.name);
        TempDir dir;
        PatchServer server;
        write_file(dir.path() / "game/data/big.pak", edit.old_content);
        server.publish({{"data/big.pak", edit.new_content}});
        server.serve_index(sha256_hex(edit.new_content), index_of(edit.new_content));
        const auto outcome =
            run_patch(server.settings(), (dir.path() / "game").string(), PatchServer::kGame, {});
        EXPECT_EQ(outcome.text(), "Verificação concluída. 1 arquivo(s) atualizado(s).");
        EXPECT_TRUE(read_file(dir.path() / "game/data/big.pak") == edit.new_content);
        const auto ranges = server.ranges();
        EXPECT_LE(ranged_bytes(ranges), std::max<std::uint64_t>(edit.most_fetched, kChunkParams.max_size));
        // No whole-file request: every file request asked for ranges.
        std::size_t file_requests = 0;
        for (const auto& target : server.targets()) {
            file_requests += target.find("/files/") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(file_requests, ranges.size());
        EXPECT_EQ(testing::files_below(dir.path() / "game").count("data/big.pak"), 1U);
    }
}

// A renamed old version in the same folder serves as the source of the new file's chunks.
TEST(DeltaRebuildTest, TakesChunksFromAnotherFileOfTheFolder) {
    TempDir dir;
    PatchServer server;
    const std::string old_content = random_content(kBase, 9);
    std::string new_content = old_content;
    new_content.replace(100000, 5000, random_content(5000, 10));
    write_file(dir.path() / "game/data/old-name.pak", old_content);
    server.publish({{"data/new-name.pak", new_content}});
    server.serve_index(sha256_hex(new_content), index_of(new_content));
    const auto outcome = run_patch(server.settings(), (dir.path() / "game").string(), PatchServer::kGame, {});
    EXPECT_EQ(outcome.text(), "Verificação concluída. 1 arquivo(s) atualizado(s).");
    EXPECT_TRUE(read_file(dir.path() / "game/data/new-name.pak") == new_content);
    EXPECT_LE(ranged_bytes(server.ranges()), 4U * kChunkParams.max_size);
}

// Before the first chunk or file byte is asked for, the figures count what the rebuilds will take from the
// network (each index, then only the missing chunks), not the files whole.
TEST(DeltaRebuildTest, FiguresBeforeTheFirstChunkCountOnlyWhatWillBeFetched) {
    TempDir dir;
    PatchServer server;
    const auto game = dir.path() / "game";
    const std::string a_old = random_content(kBase, 11);
    const std::string b_old = random_content(kBase, 12);
    std::string a_new = a_old;
    a_new.replace(500000, 5000, random_content(5000, 13));
    const std::string b_new = b_old.substr(0, 2000000) + random_content(30000, 14) + b_old.substr(2000000);
    const std::string small = random_content(50000, 15);
    write_file(game / "data/a.pak", a_old);
    write_file(game / "data/b.pak", b_old);
    server.publish({{"data/a.pak", a_new}, {"data/b.pak", b_new}, {"small.bin", small}});
    const std::string a_index = index_of(a_new);
    const std::string b_index = index_of(b_new);
    server.serve_index(sha256_hex(a_new), a_index);
    server.serve_index(sha256_hex(b_new), b_index);

    std::mutex mutex;
    std::vector<TransferProgress> seen;
    const TransferSink sink = [&](const TransferProgress& progress) {
        const std::lock_guard lock(mutex);
        seen.push_back(progress);
    };
    EXPECT_EQ(run_patch(server.settings(), game.string(), PatchServer::kGame, {}, sink).text(),
              "Verificação concluída. 3 arquivo(s) atualizado(s).");
    EXPECT_TRUE(read_file(game / "data/a.pak") == a_new);
    EXPECT_TRUE(read_file(game / "data/b.pak") == b_new);
    ASSERT_GE(seen.size(), 2U);
    const TransferProgress& first = seen.front();
    const TransferProgress& last = seen.back();
    EXPECT_EQ(first.bytes_received, a_index.size() + b_index.size())
        << "only the indexes before the first figures";
    EXPECT_EQ(last.bytes_to_receive, last.bytes_received);
    EXPECT_NEAR(static_cast<double>(first.bytes_to_receive) / static_cast<double>(last.bytes_received), 1.0,
                0.01);
    EXPECT_LT(last.bytes_received, kBase / 4) << "far from the files whole";
}

// The chunks of the files a folder holds, as lists below it: a large file fetched whole leaves one equal to
// the index its publisher writes, and its next version is rebuilt from that list, without the old file being
// cut again, while the file's record holds. A list that lies is then found out by the whole file's digest
// (the file is fetched whole), and is not used once the record no longer holds. After each run the folder
// keeps the lists of the files it holds, and no other.
TEST(DeltaRebuildTest, KeepsTheChunksOfItsFilesAndRebuildsTheNextVersionsFromThem) {
    const std::string old_content = random_content(kBase, 21);
    const std::string new_content =
        old_content.substr(0, 1000000) + random_content(40000, 22) + old_content.substr(1000000);
    // The old file's own chunks in reverse order: a list that reads well for a file of its size, whose
    // chunks all lie elsewhere than it says.
    auto reversed = read_chunk_index(index_of(old_content), old_content.size());
    ASSERT_TRUE(reversed);
    std::ranges::reverse(reversed->chunks);
    const std::string lying_list = write_chunk_index(*reversed);
    struct Case {
        const char* name;
        bool lying;
        bool touched;
        bool fetched_whole;
    };
    const std::vector<Case> cases = {
        {"the list serves", false, false, false},
        {"a list that lies, while the record holds", true, false, true},
        {"a list that lies, the file touched since", true, true, false},
    };
    for (const Case& check : cases) {
        SCOPED_TRACE(check.name);
        TempDir dir;
        const auto game = dir.path() / "game";
        const auto lists = game / testing::kChunkListsFolder;
        {
            PatchServer server;
            server.publish({{"data/big.pak", old_content}});
            ASSERT_EQ(run_patch(server.settings(), game.string(), PatchServer::kGame, {}).text(),
                      "Verificação concluída. 1 arquivo(s) atualizado(s).");
        }
        EXPECT_EQ(testing::files_below(lists), std::set<std::string>{sha256_hex(old_content)});
        EXPECT_TRUE(read_file(lists / sha256_hex(old_content)) == index_of(old_content));
        if (check.lying) {
            write_file(lists / sha256_hex(old_content), lying_list);
        }
        if (check.touched) {
            const auto file = game / "data/big.pak";
            fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
        }
        PatchServer server;
        // An entry below the lists' folder is passed over.
        server.publish(
            {{"data/big.pak", new_content}, {".VELMORA-chunks/" + sha256_hex(new_content), "hostile"}});
        server.serve_index(sha256_hex(new_content), index_of(new_content));
        EXPECT_EQ(run_patch(server.settings(), game.string(), PatchServer::kGame, {}).text(),
                  "Verificação concluída. 1 arquivo(s) atualizado(s).");
        EXPECT_TRUE(read_file(game / "data/big.pak") == new_content);
        const auto ranges = server.ranges();
        std::size_t file_requests = 0;
        for (const auto& target : server.targets()) {
            file_requests += target.find("/files/") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(file_requests - ranges.size(), check.fetched_whole ? 1U : 0U) << "whole-file requests";
        if (!check.fetched_whole) {
            EXPECT_LE(ranged_bytes(ranges), 200000U);
        }
        EXPECT_EQ(testing::files_below(lists), std::set<std::string>{sha256_hex(new_content)});
        EXPECT_TRUE(read_file(lists / sha256_hex(new_content)) == index_of(new_content));
    }
}

}  // namespace
}  // namespace velmora::patcher
