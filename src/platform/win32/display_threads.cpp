#include "platform/display_threads.h"

namespace tqr::platform {

// Windows' window and GDI calls serve any thread without a set-up.
void prepare_display_threads() {}

}  // namespace tqr::platform
