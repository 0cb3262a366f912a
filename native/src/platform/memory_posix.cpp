#include "velmora/platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora::platform {

void release_free_memory() noexcept {
#if defined(__GLIBC__)
    // Returns free pages of every arena, the pool threads' included, not only the top of the main heap.
    malloc_trim(0);
#endif
}

}  // namespace velmora::platform
