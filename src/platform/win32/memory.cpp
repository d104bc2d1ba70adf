#include "platform/memory.h"

#include <windows.h>

namespace tqr::platform {

void release_free_memory() {
  // Coalesces free blocks of the process heap and decommits what it can.
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace tqr::platform
