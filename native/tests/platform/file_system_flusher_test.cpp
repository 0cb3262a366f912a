// Flushing a whole file system at once: what it covers, and where the system offers no such flush.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "velmora/platform/file.h"
#include "velmora/testing/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

// The folder exists, so the failure comes from the platform and not from the path.
TEST(FileSystemFlusher, IsNotOfferedOnWindows) {
    testing::TempDir temp;
    std::error_code error;
    EXPECT_FALSE(FileSystemFlusher::open(temp.path(), error).has_value());
    EXPECT_EQ(error, std::errc::function_not_supported);
}

#else

TEST(FileSystemFlusher, FlushesTheFileSystemOfItsFolderAndKnowsWhatItHolds) {
    testing::TempDir temp;
    fs::create_directories(temp.path() / "inner");
    // The temporary stream closes the file at the end of this statement, so the flush below has to
    // work without an open handle to it.
    std::ofstream(temp.path() / "inner" / "closed.bin") << "written, closed, not yet on disk";
    std::error_code error;
    auto flusher = FileSystemFlusher::open(temp.path(), error);
    ASSERT_TRUE(flusher.has_value()) << error.message();
    EXPECT_TRUE(flusher->holds(temp.path() / "inner"));
    EXPECT_TRUE(flusher->holds(temp.path() / "inner" / "closed.bin"));
    // procfs is mounted apart from the temporary folder, so even an existing path there is not
    // held; the next path lies inside the folder but does not exist.
    EXPECT_FALSE(flusher->holds("/proc/self")) << "another file system";
    EXPECT_FALSE(flusher->holds(temp.path() / "missing"));
    EXPECT_TRUE(flusher->flush(error)) << error.message();
    EXPECT_FALSE(error);

    // The optional still has a value after this, but its flusher is moved from, so the test goes
    // on with the new one.
    FileSystemFlusher moved = std::move(*flusher);
    EXPECT_TRUE(moved.flush(error)) << "a moved flusher keeps its file system";
}

TEST(FileSystemFlusher, NeedsAnExistingFolder) {
    testing::TempDir temp;
    std::ofstream(temp.path() / "file.bin") << "x";
    for (const fs::path& path : {temp.path() / "missing", temp.path() / "file.bin"}) {
        // Declared inside the loop so that the error left by the missing path cannot satisfy the
        // check for the regular file.
        std::error_code error;
        EXPECT_FALSE(FileSystemFlusher::open(path, error).has_value()) << path;
        EXPECT_TRUE(error) << path;
    }
}

#endif

}  // namespace
}  // namespace velmora::platform
