#include "platform/dpi.h"

namespace tqr::platform {

void declare_dpi_aware() {}

}  // namespace tqr::platform
