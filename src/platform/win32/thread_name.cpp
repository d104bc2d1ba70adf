#include "platform/thread_name.h"

#include <windows.h>

#include <string>

#include "platform/win32/wide_text.h"

namespace tqr::platform {

void set_current_thread_name(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up so the
  // program still starts on systems without it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr || name.empty()) return;
  const std::wstring wide = win32::widen(name);
  if (wide.empty()) return;
  set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace tqr::platform
