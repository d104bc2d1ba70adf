#include "platform/console.h"

namespace tqr::platform {

// A program started from a terminal inherits its streams.
void attach_parent_console() {}

}  // namespace tqr::platform
