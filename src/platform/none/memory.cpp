#include "platform/memory.h"

namespace tqr::platform {

void release_free_memory() {}  // nothing known about the allocator here

}  // namespace tqr::platform
