// Copying a range of one file into another inside the system.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "velmora/platform/file.h"
#include "velmora/testing/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FileCopyRange, CopiesInsideTheSystemWhereItCan) {
    testing::TempDir temp;
    std::ofstream(temp.path() / "source.bin", std::ios::binary) << "0123456789abcdef";
    std::ofstream(temp.path() / "target.bin", std::ios::binary) << "........";
    std::error_code error;
    File source = File::open_for_reading(temp.path() / "source.bin", error);
    File target = File::open_for_update(temp.path() / "target.bin", error);
    ASSERT_TRUE(source.is_open() && target.is_open()) << error.message();
#ifdef _WIN32
    EXPECT_FALSE(target.copy_range_from(source, 0, 0, 4, error));
    EXPECT_EQ(error, std::errc::function_not_supported);
#else
    // Into the middle, then past the end (the file grows), then from a source that ends first.
    EXPECT_TRUE(target.copy_range_from(source, 10, 2, 3, error)) << error.message();
    EXPECT_TRUE(target.copy_range_from(source, 0, 8, 6, error)) << error.message();
    EXPECT_FALSE(target.copy_range_from(source, 12, 0, 8, error));
    EXPECT_EQ(error, std::errc::io_error);
    EXPECT_TRUE(target.close(error));
    // The failed copy wrote what the source had (4 bytes) before it ended.
    EXPECT_EQ(read_whole(temp.path() / "target.bin"), "cdefc...012345");
#endif
}

}  // namespace
}  // namespace velmora::platform
