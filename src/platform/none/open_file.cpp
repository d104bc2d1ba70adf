#include "platform/open_file.h"

namespace tqr::platform {

// No desktop to hand the file to.
bool open_with_associated_app(const std::filesystem::path&) {
  return false;
}

}  // namespace tqr::platform
