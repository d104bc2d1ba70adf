#include "platform/shared_library.h"

#include <windows.h>

#include "platform/win32/wide_text.h"

namespace tqr::platform {

std::unique_ptr<SharedLibrary> SharedLibrary::load(const std::string& name) {
  HMODULE module = ::LoadLibraryW(win32::widen(name).c_str());
  if (!module) return nullptr;
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(module));
}

SharedLibrary::~SharedLibrary() {
  ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::find(const char* symbol) const {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), symbol));
}

}  // namespace tqr::platform
