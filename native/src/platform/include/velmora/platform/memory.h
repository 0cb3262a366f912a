#pragma once

namespace velmora::platform {

// Hands memory the process has freed back to the system where the allocator keeps it for reuse: after a burst
// of work (thousands of events, a large manifest) the freed pages would otherwise stay counted against the
// launcher.
void release_free_memory() noexcept;

}  // namespace velmora::platform
