#include "platform/thread_name.h"

namespace tqr::platform {

void set_current_thread_name(std::string_view) {}

}  // namespace tqr::platform
