#pragma once

namespace tqr::platform {

// Hands memory that the allocator holds free back to the system (glibc keeps
// the freed pages of every thread's arena otherwise, so a burst of connections
// would leave the process at its peak size). May take a few milliseconds on a
// large heap: call it off the event loop.
void release_free_memory();

}  // namespace tqr::platform
