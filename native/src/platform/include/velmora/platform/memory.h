#pragma once

namespace velmora::platform {

// Hands memory the process has freed back to the system where the allocator keeps it for reuse: after a burst
// of work (thousands of events, a large manifest) the freed pages would otherwise stay counted against the
// launcher.
void release_free_memory() noexcept;

// Called once at start, before any thread: has the allocator hand back the freed top of a heap once it is
// large, the heaps of other threads included, whatever large blocks the process has freed before.
void set_up_memory_release() noexcept;

}  // namespace velmora::platform
