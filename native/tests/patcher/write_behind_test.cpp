// A large body is written beside the thread that receives it and flushed to the disk as it goes; each flush
// says how much it covered, which is what a transfer may record as kept across a power cut.
#include "write_behind.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "patch_fixture.h"

namespace velmora::patcher {
namespace {

TEST(WriteBehindTest, FlushesAsItGoesAndSaysWhatEachFlushCovered) {
    testing::TempDir temp;
    const std::filesystem::path path = temp.path() / "body.part";
    std::error_code error;
    platform::File file = platform::File::create_new(path, error);
    ASSERT_TRUE(file.is_open());
    constexpr std::uint64_t kEvery = std::uint64_t{1} << 20;
    constexpr std::size_t kPiece = std::size_t{64} * 1024;
    constexpr std::size_t kPieces = 5 * 16 + 3;  // 5 MiB and three pieces more
    std::mutex mutex;
    std::vector<std::uint64_t> covered;
    std::vector<std::uint64_t> size_then;
    {
        WriteBehind writer(
            file, nullptr,
            [&](std::uint64_t bytes) {
                const std::lock_guard lock(mutex);
                covered.push_back(bytes);
                std::error_code size_error;
                size_then.push_back(std::filesystem::file_size(path, size_error));
            },
            kEvery);
        std::vector<std::byte> piece(kPiece);
        for (std::size_t i = 0; i < kPieces; ++i) {
            piece.front() = static_cast<std::byte>(i);
            ASSERT_TRUE(writer.add(piece));
        }
        ASSERT_TRUE(writer.finish());
    }
    ASSERT_TRUE(file.close(error));

    EXPECT_EQ(std::filesystem::file_size(path), kPieces * kPiece);
    // One flush for each MiB written; what each covered was written by then, and later ones cover more.
    ASSERT_EQ(covered.size(), 5u);
    for (std::size_t i = 0; i < covered.size(); ++i) {
        EXPECT_GE(covered[i], (i + 1) * kEvery) << i;
        EXPECT_LE(covered[i], size_then[i]) << i;
        if (i > 0) {
            EXPECT_GT(covered[i], covered[i - 1]) << i;
        }
    }
}

}  // namespace
}  // namespace velmora::patcher
