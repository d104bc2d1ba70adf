#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tqr::platform {

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);  // every arena, not only the main one
#endif
}

}  // namespace tqr::platform
