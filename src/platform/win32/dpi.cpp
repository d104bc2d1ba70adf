#include "platform/dpi.h"

#include <windows.h>

namespace tqr::platform {

void declare_dpi_aware() {
  // Without this, Windows scales the desktop for the process and every size and
  // coordinate it reports is in logical pixels. Failure leaves the process
  // scaled, which is not worth ending the start-up for.
  ::SetProcessDPIAware();
}

}  // namespace tqr::platform
