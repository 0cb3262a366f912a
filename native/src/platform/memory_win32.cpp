#include <malloc.h>

#include "velmora/platform/memory.h"

namespace velmora::platform {

void release_free_memory() noexcept {
    // The C run-time's heap gives its free blocks back to the system.
    _heapmin();
}

void set_up_memory_release() noexcept {
    // The C run-time's heap has no such thresholds; _heapmin covers it.
}

}  // namespace velmora::platform
