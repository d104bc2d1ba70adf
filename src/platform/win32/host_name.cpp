#include "platform/host_name.h"

#include <windows.h>

#include <string>

#include "platform/win32/wide_text.h"

namespace tqr::platform {

std::string host_name() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return "localhost";
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size) || size == 0) {
    return "localhost";
  }
  name.resize(size);
  const std::string text = win32::narrow(name);
  return text.empty() ? "localhost" : text;
}

}  // namespace tqr::platform
