#include "velmora/platform/memory.h"

#if defined(VELMORA_HAVE_MALLOC_TRIM)
#include <malloc.h>
#endif

namespace velmora::platform {

void release_free_memory() noexcept {
#if defined(VELMORA_HAVE_MALLOC_TRIM)
    // Returns free pages of every arena, the pool threads' included, not only the top of the main heap.
    malloc_trim(0);
#endif
}

void set_up_memory_release() noexcept {
#if defined(VELMORA_HAVE_MALLOC_TRIM)
    // glibc raises both thresholds each time it frees a large block: after a run had built and freed a few
    // texts of several MB, a pool thread's heap kept a freed top of 15 MB, which malloc_trim leaves alone
    // outside the main heap. Fixed values keep that rule from moving. Blocks up to 4 MiB (transfer buffers)
    // still come from the heaps, so the patch run's reuse of them is unchanged. Each thread heap keeps a free
    // top up to the trim threshold for good, and runs leave their tops in different heaps: at 8 MiB, four
    // installs of 20,000 files left the launcher 18 MB larger; at 2 MiB a top holds at most a buffer or two.
    constexpr int kMiB = 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, 4 * kMiB);
    mallopt(M_TRIM_THRESHOLD, 2 * kMiB);
    // Every thread that allocates otherwise gets a heap of its own, up to eight per core, and a run's threads
    // (pool, transfers, hashing, commits) leave freed blocks scattered over all of them: during an install of
    // 20,000 files the launcher's live heap was under 30 MB while its Pss rose by 60. Two heaps, with each
    // thread's cache of small blocks in front of them, held the rise to 40 MB at no cost in time measured.
    mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace velmora::platform
