// Memory freed after a burst of small allocations goes back to the system when asked, not only the top of the
// heap: a finished patch run leaves such holes behind it, which the allocator would otherwise keep.
#include "velmora/platform/memory.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <malloc.h>
#endif

namespace velmora::platform {
namespace {

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// Resident anonymous memory of this process, in KiB.
long anonymous_kib() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string name;
    long value = 0;
    std::string unit;
    while (rollup >> name) {
        if (name == "Anonymous:") {
            rollup >> value >> unit;
            return value;
        }
        std::getline(rollup, unit);
    }
    return -1;
}

TEST(ReleaseFreeMemory, HandsBackFreedPagesBelowLiveBlocks) {
    // 48 MiB in blocks of 1 KiB, below the mmap threshold.
    constexpr std::size_t kBlocks = std::size_t{48} * 1024;
    constexpr std::size_t kBlock = 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks.emplace_back(new char[kBlock]);
        std::memset(blocks.back().get(), 1, kBlock);
    }
    // A live block above the freed ones keeps the heap's top where it is, as later allocations do in a run.
    auto fence = std::make_unique<char[]>(kBlock);
    std::memset(fence.get(), 1, kBlock);
    blocks.clear();
    blocks.shrink_to_fit();
    const long held = anonymous_kib();

    release_free_memory();

    const long after = anonymous_kib();
    ASSERT_GT(held, 0);
    EXPECT_LT(after, held - 32L * 1024) << "held " << held << " KiB, after " << after << " KiB";
}
TEST(ReleaseFreeMemory, AThreadsHeapKeepsNoFreedTopOfItsBuffers) {
    set_up_memory_release();
    constexpr std::size_t kMiB = std::size_t{1024} * 1024;
    // On a heap of its own, as a patch run's pool thread: a text built and dropped, then buffers of 1 MiB
    // taken, filled and given back, the last taken first. malloc_trim leaves the tops of thread heaps alone.
    struct Case {
        const char* why;
        std::size_t text_mib;
        int buffers;
        long most_kept_mib;
    };
    for (const Case& c : {
             // Left to glibc's own rule, the first free lifts the trim threshold above the 24 MiB.
             Case{"a large text, then 24 MiB of buffers", 16, 24, 10},
             // A freed top below the threshold stays for good, and each run may leave one in another heap.
             Case{"7 MiB of buffers", 0, 7, 4},
         }) {
        const long before = anonymous_kib();
        std::thread([&c] {
            if (c.text_mib > 0) {
                const std::vector<char> text(c.text_mib * kMiB, 'x');
            }
            std::vector<std::unique_ptr<char[]>> buffers;
            for (int i = 0; i < c.buffers; ++i) {
                buffers.emplace_back(new char[kMiB]);
                std::memset(buffers.back().get(), 1, kMiB);
            }
            while (!buffers.empty()) {
                buffers.pop_back();
            }
        }).join();
        release_free_memory();

        const long after = anonymous_kib();
        ASSERT_GT(before, 0) << c.why;
        EXPECT_LT(after, before + c.most_kept_mib * 1024)
            << c.why << ": before " << before << " KiB, after " << after << " KiB";
    }
}

// How many heaps (arenas) the allocator has made so far, as it reports them.
int heap_count() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    malloc_info(0, stream);
    std::fclose(stream);
    const std::string report(text, size);
    std::free(text);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
    int heaps = 0;
    for (auto at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) {
        ++heaps;
    }
    return heaps;
}

TEST(ReleaseFreeMemory, ThreadsShareTwoHeaps) {
    set_up_memory_release();
    // Six threads allocating at once, as a run's pool, transfer, hashing and commit threads do: each would
    // otherwise get a heap of its own and keep its freed blocks there.
    constexpr int kThreads = 6;
    std::barrier all_hold(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&all_hold] {
            const auto block = std::make_unique<char[]>(4096);
            std::memset(block.get(), 1, 4096);
            all_hold.arrive_and_wait();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_LE(heap_count(), 2);
}
#else
TEST(ReleaseFreeMemory, HandsBackFreedPagesBelowLiveBlocks) {
    GTEST_SKIP() << "measured with the system allocator on Linux only";
}
#endif

}  // namespace
}  // namespace velmora::platform
