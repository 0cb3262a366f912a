// A large file is flushed to the disk as it arrives. A flush that fails leaves its file failed, even when a
// later flush succeeds: the system may have dropped the pages it could not write, and the file would then be
// put in place with bytes that never reached the disk.
//
// This test program's own fsync stands before the C library's: while a test arms it, it refuses (EIO) the
// first flush of a partial file.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "delta_support.h"
#include "patch_fixture.h"

namespace {

// How often the engine flushes a large file as it writes it.
constexpr std::size_t kFlushInterval = std::size_t{64} << 20;

std::atomic<bool> refuse_next_partial_flush{false};
std::atomic<int> partial_flushes{0};

bool names_partial(int descriptor) {
    std::array<char, 4096> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    const ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
    return length > 0 && std::string_view(target.data(), static_cast<std::size_t>(length)).ends_with(".part");
}

}  // namespace

extern "C" int fsync(int descriptor) {
    using Fsync = int (*)(int);
    static const auto kRealFsync = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    if (names_partial(descriptor)) {
        ++partial_flushes;
        if (refuse_next_partial_flush.exchange(false)) {
            errno = EIO;
            return -1;
        }
    }
    return kRealFsync(descriptor);
}

namespace velmora::patcher {
namespace {

using testing::PatchServer;
using testing::random_content;
using testing::read_file;
using testing::TempDir;

TEST(PartialFlushTest, LargeFileIsFlushedOnTheWayAndAFailedFlushFailsIt) {
    // Flushed on the way at least once (the flush before the file takes its place may be one for the whole
    // file system, which this count does not see).
    const std::string content = random_content(2 * kFlushInterval + 12345, 61);
    TempDir dir;
    PatchServer server;
    server.publish({{"data/big.pak", content}});

    const auto flushed = dir.path() / "flushed";
    partial_flushes = 0;
    EXPECT_EQ(run_patch(server.settings(), flushed.string(), PatchServer::kGame, {}),
              Outcome::success("Verificação concluída. 1 arquivo(s) atualizado(s)."));
    EXPECT_GE(partial_flushes.load(), 1) << "flushed on the way, not only at the end";
    EXPECT_TRUE(read_file(flushed / "data" / "big.pak") == content);

    const auto refused = dir.path() / "refused";
    refuse_next_partial_flush = true;
    EXPECT_EQ(run_patch(server.settings(), refused.string(), PatchServer::kGame, {}),
              Outcome::failure("Falha ao atualizar 1 de 1 arquivo(s)."));
    EXPECT_FALSE(std::filesystem::exists(refused / "data" / "big.pak"));
    // The next run mends it.
    EXPECT_EQ(run_patch(server.settings(), refused.string(), PatchServer::kGame, {}),
              Outcome::success("Verificação concluída. 1 arquivo(s) atualizado(s)."));
    EXPECT_TRUE(read_file(refused / "data" / "big.pak") == content);
}

}  // namespace
}  // namespace velmora::patcher
