#include "platform/dpi.h"

namespace tqr::platform {

// X11 hands out physical pixels already; there is nothing to declare.
void declare_dpi_aware() {}

}  // namespace tqr::platform
