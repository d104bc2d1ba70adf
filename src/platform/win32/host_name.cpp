#include "platform/host_name.h"

#include <windows.h>

#include <string>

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
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()),
                                        nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return "localhost";
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), out.data(), bytes,
                      nullptr, nullptr);
  return out;
}

}  // namespace tqr::platform
