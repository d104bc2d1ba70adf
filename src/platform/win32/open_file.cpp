#include "platform/open_file.h"

#include <windows.h>

// Needs the types of <windows.h> first.
#include <shellapi.h>

namespace tqr::platform {

bool open_with_associated_app(const std::filesystem::path& path) {
  const std::wstring file = path.wstring();
  // ShellExecuteW returns a value above 32 on success (a pseudo-HINSTANCE).
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

}  // namespace tqr::platform
