#include "platform/display_threads.h"

namespace tqr::platform {

// No display library to prepare.
void prepare_display_threads() {}

}  // namespace tqr::platform
