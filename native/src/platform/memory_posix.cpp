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

}  // namespace velmora::platform
