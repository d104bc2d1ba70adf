#include "platform/shared_library.h"

namespace tqr::platform {

// No loader known here: nothing is ever loaded.
std::unique_ptr<SharedLibrary> SharedLibrary::load(const std::string&) {
  return nullptr;
}

SharedLibrary::~SharedLibrary() = default;

void* SharedLibrary::find(const char*) const {
  return nullptr;
}

}  // namespace tqr::platform
