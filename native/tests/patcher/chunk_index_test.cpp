// Content-defined chunks, the chunk index's format, and the publishing tool's manifest.

#include "velmora/patcher/chunk_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "patch_fixture.h"
#include "velmora/patcher/publish.h"

namespace velmora::patcher {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The same seed gives the same bytes on every run and platform, as the standard fixes the output
// of mt19937. The chunk cuts, and with them the bounds tested below, are therefore repeatable.
std::string random_bytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

// Feeds the bytes to a Chunker in pieces and collects the chunks it reports. The default piece
// size is deliberately unround, so piece ends and power-of-two offsets do not line up; helper
// chooses whether a second thread takes part in the digesting.
std::vector<Chunk> chunks_of(const std::string& bytes, std::size_t piece_size = 77777, bool helper = false) {
    std::vector<Chunk> chunks;
    Chunker chunker(
        kChunkParams, kChunkDigestBytes,
        [&](const Chunk& chunk, std::span<const std::byte> data) {
            // The bytes handed on are the chunk's own.
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                      std::string_view(bytes).substr(chunk.offset, chunk.length));
            chunks.push_back(chunk);
        },
        helper);
    const auto bytes_view = std::as_bytes(std::span(bytes));
    // The last piece is clipped to what is left: 3 MiB in pieces of 77777 makes 40 full ones and a
    // last one of 34648 bytes.
    for (std::size_t at = 0; at < bytes.size(); at += piece_size) {
        EXPECT_TRUE(
            chunker.add(bytes_view.subspan(at, std::min<std::size_t>(piece_size, bytes.size() - at))));
    }
    // The list is complete only after finish(), because the last chunk ends where the data ends
    // and not at a cut.
    EXPECT_TRUE(chunker.finish());
    return chunks;
}

// The cuts do not depend on how the bytes arrive nor on which thread digests them.
TEST(ChunkerTest, CutsAlikeWhateverThePiecesAndThreads) {
    const std::string bytes = random_bytes((std::size_t{1} << 20) + 12345, 4);
    // The reference is cut from a single piece without the helper.
    const auto expected = chunks_of(bytes, bytes.size());
    // Makes sure the comparisons below cover a good number of cuts and not just a few.
    ASSERT_GT(expected.size(), 50U);
    // The sizes include 64 KiB and one byte to either side of it, where a slip at a buffer edge
    // would show. The last one passes everything at once, so with the helper only the threading
    // differs from the reference.
    const std::vector<std::size_t> piece_sizes = {1000,  4096,  65535,  65536,
                                                  65537, 77777, 200000, bytes.size()};
    for (const std::size_t piece_size : piece_sizes) {
        for (const bool helper : {false, true}) {
            const auto chunks = chunks_of(bytes, piece_size, helper);
            ASSERT_EQ(chunks.size(), expected.size()) << piece_size << (helper ? " with helper" : "");
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                EXPECT_EQ(chunks[i].offset, expected[i].offset) << piece_size << " chunk " << i;
                EXPECT_EQ(chunks[i].length, expected[i].length) << piece_size << " chunk " << i;
                EXPECT_EQ(chunks[i].digest, expected[i].digest) << piece_size << " chunk " << i;
            }
        }
    }
}

TEST(ChunkerTest, CutsWithinTheLimitsAndAnInsertionMovesNoLaterBoundary) {
    const std::string original = random_bytes(std::size_t{3} << 20, 1);
    const auto before = chunks_of(original);
    std::uint64_t covered = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        // Each chunk must begin where the one before it ended. Together with the total checked
        // after the loop, this rules out gaps and overlaps.
        EXPECT_EQ(before[i].offset, covered);
        EXPECT_LE(before[i].length, kChunkParams.max_size);
        // The last chunk is exempt from the minimum, as it takes whatever is left.
        if (i + 1 < before.size()) {
            EXPECT_GE(before[i].length, kChunkParams.min_size);
        }
        covered += before[i].length;
    }
    EXPECT_EQ(covered, original.size());
    const double average = static_cast<double>(original.size()) / static_cast<double>(before.size());
    EXPECT_GT(average, kChunkParams.avg_size * 0.75);
    EXPECT_LT(average, kChunkParams.avg_size * 1.5);

    // 1000 bytes inserted at 1 MiB: every chunk that ends more than a maximal chunk later is unchanged.
    std::string edited = original;
    edited.insert(std::size_t{1} << 20, random_bytes(1000, 2));
    // Chunks are compared by digest because the insertion shifts every later offset by 1000, while
    // the content of the untouched chunks stays the same.
    std::set<ChunkDigest> after;
    for (const auto& chunk : chunks_of(edited)) {
        after.insert(chunk.digest);
    }
    std::size_t lost = 0;
    for (const auto& chunk : before) {
        lost += after.contains(chunk.digest) ? 0 : 1;
    }
    // Only chunks near the insertion may be lost: the one it falls into and a few until the cuts
    // meet the old ones again.
    EXPECT_LE(lost, 3U);
}

TEST(ChunkIndexTest, ReadsWhatItWritesAndRefusesWhatDoesNotFit) {
    TempDir dir;
    const std::string content = random_bytes(std::size_t{1} << 20, 3);
    write_file(dir.path() / "f", content);
    std::error_code error;
    const auto index = index_file(dir.path() / "f", error);
    ASSERT_TRUE(index) << error.message();
    const std::string bytes = write_chunk_index(*index);
    // The reader is given the size of the file as well, since an index is valid only for content
    // of that length.
    const auto read = read_chunk_index(bytes, content.size());
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->chunks.size(), index->chunks.size());
    for (std::size_t i = 0; i < index->chunks.size(); ++i) {
        EXPECT_EQ(read->chunks[i].offset, index->chunks[i].offset);
        EXPECT_EQ(read->chunks[i].length, index->chunks[i].length);
        EXPECT_EQ(read->chunks[i].digest, index->chunks[i].digest);
    }

    // Works on a copy, so each refused case differs from the valid index in one byte only.
    const auto with_byte = [&](std::size_t at, char value) {
        std::string changed = bytes;
        changed[at] = value;
        return changed;
    };
    // The offsets are positions in the written header, so a change to the index format has to move
    // them too. The first member of a pair only names the case in a failure message.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"empty", ""},
        {"other magic", with_byte(0, 'X')},
        {"truncated", bytes.substr(0, bytes.size() - 1)},
        {"trailing bytes", bytes + "x"},
        {"digest too short", with_byte(28, 2)},
        {"minimum too small", with_byte(17, 0)},
        {"average not a power of two", with_byte(20, 1)},
        {"count too large", with_byte(39, 1)},
    };
    for (const auto& [name, text] : refused) {
        EXPECT_FALSE(read_chunk_index(text, content.size())) << name;
    }
    // The index itself is intact here; its chunks cover one byte less than the size claimed.
    EXPECT_FALSE(read_chunk_index(bytes, content.size() + 1)) << "another size";
}

#ifndef _WIN32
// The manifest the tool writes is the dev server builder's, byte for byte, on the demo trees and on a tree
// with names that sort differently by bytes and by UTF-16 units.
TEST(PublishTest, WritesTheDevServerBuildersManifestAndIndexesLargeFiles) {
    TempDir dir;
    write_file(dir.path() / "odd/files/a.txt", "a");
    write_file(dir.path() / "odd/files/\xef\xac\x80", "ligature");   // U+FB00
    write_file(dir.path() / "odd/files/\xf0\x9f\x98\x80", "emoji");  // U+1F600, sorts before U+FB00
    write_file(dir.path() / "odd/files/skip?me", "left out");
    write_file(dir.path() / "odd/files/.VELMORA-accepted-manifest", "the launcher's own");
    write_file(dir.path() / "odd/files/deep/.velmora-0123456789abcdef0123456789abcdef.part", "partial");
    // The two sizes sit on either side of the threshold: a file of exactly kIndexFrom bytes gets
    // an index, one a byte shorter does not.
    write_file(dir.path() / "odd/files/deep/big.bin", random_bytes(kIndexFrom, 4));
    write_file(dir.path() / "odd/files/deep/small.bin", random_bytes(kIndexFrom - 1, 5));
    const std::string demo = std::string(VELMORA_REPO_ROOT) + "/devserver/demo/patches/";
    // The odd tree has to come last, because the check after the loop reads the output it leaves
    // behind.
    for (const std::string& tree :
         {demo + "lineage2_h5", demo + "sorrel_rework", (dir.path() / "odd").string()}) {
        const auto out = dir.path() / "out";
        // Clears the output of the tree before, so that its indexes are not counted as this one's.
        std::filesystem::remove_all(out);
        const auto published = publish_tree(std::filesystem::path(tree) / "files", out, {});
        ASSERT_TRUE(published) << published.error();
        const std::string expected_file = (dir.path() / "expected.json").string();
        std::string command = "node '";
        command += VELMORA_REPO_ROOT;
        command += "/devserver/make-manifest.mjs' '" + tree;
        command += "/files' > '" + expected_file;
        command += "' 2>/dev/null";
        // A failed command would leave an empty or partial file to compare with, so the test stops
        // here, for instance when node is not installed.
        ASSERT_EQ(std::system(command.c_str()), 0) << tree;
        EXPECT_EQ(read_file(out / "manifest.json"), read_file(expected_file)) << tree;
    }
    const auto out = dir.path() / "out";
    std::size_t indexes = 0;
    for (const auto& item : std::filesystem::directory_iterator(out / "chunks")) {
        ++indexes;
        // An index is named after the SHA-256 of the file it describes, so the name proves that it
        // belongs to big.bin.
        EXPECT_EQ(item.path().filename(),
                  testing::sha256_hex(read_file(dir.path() / "odd/files/deep/big.bin")));
    }
    EXPECT_EQ(indexes, 1U);
}
#endif

}  // namespace
}  // namespace velmora::patcher
