#include "platform/environment.h"

#include <windows.h>

#include <string>

#include "platform/win32/wide_text.h"

namespace tqr::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  const std::wstring key = win32::widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The value may change between the two calls; retry with the new size.
  for (;;) {
    std::wstring value(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(key.c_str(), value.data(), size);
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (got < size) {
      value.resize(got);
      return win32::narrow(value);
    }
    size = got;
  }
}

std::string os_description() {
  // GetVersionEx reports what the program's manifest declares, not the system:
  // ntdll's RtlGetVersion tells the truth.
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get_version = ntdll ? reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(
                                       GetProcAddress(ntdll, "RtlGetVersion")))
                                 : nullptr;
  if (!get_version || get_version(&info) != 0) return "Windows (version unknown)";
  std::string text = "Windows " + std::to_string(info.dwMajorVersion) + "." +
                     std::to_string(info.dwMinorVersion) + " build " +
                     std::to_string(info.dwBuildNumber);
  const std::string service_pack = win32::narrow(info.szCSDVersion);
  if (!service_pack.empty()) text += " " + service_pack;
  return text;
}

}  // namespace tqr::platform
