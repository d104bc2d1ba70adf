// Windows-only: the computer's name as UTF-8, under Wine. Wine reads the DNS
// host name from the registry on every call, so the test can give the computer
// a name outside the ANSI code page for a moment.
#include "platform/host_name.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace tqr::platform {
namespace {

bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Sets the DNS host name that GetComputerNameExW reports under Wine, and puts
// the old one back at the end.
class WineHostName {
 public:
  WineHostName() {
    const LONG opened =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                      0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_);
    EXPECT_EQ(opened, ERROR_SUCCESS);
    if (opened != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    DWORD size = sizeof saved_;
    had_value_ = RegQueryValueExW(key_, L"Hostname", nullptr, &saved_type_,
                                  reinterpret_cast<BYTE*>(saved_), &size) == ERROR_SUCCESS;
    saved_size_ = size;
  }
  ~WineHostName() {
    if (!key_) return;
    if (had_value_) {
      RegSetValueExW(key_, L"Hostname", 0, saved_type_, reinterpret_cast<const BYTE*>(saved_),
                     saved_size_);
    } else {
      RegDeleteValueW(key_, L"Hostname");
    }
    RegCloseKey(key_);
  }
  WineHostName(const WineHostName&) = delete;
  WineHostName& operator=(const WineHostName&) = delete;

  bool set(const std::wstring& name) {
    return key_ &&
           RegSetValueExW(key_, L"Hostname", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                          static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }

 private:
  HKEY key_ = nullptr;
  bool had_value_ = false;
  DWORD saved_type_ = REG_SZ;
  DWORD saved_size_ = 0;
  wchar_t saved_[256] = {};
};

TEST(Win32HostName, ComesAsUtf8ForEveryScript) {
  if (!running_under_wine()) {
    GTEST_SKIP() << "the computer's name can only be changed for a moment under Wine";
  }
  struct Case {
    std::wstring name;
    std::string utf8;
  };
  const Case cases[] = {
      {L"DESK-PC", "DESK-PC"},
      // In the ANSI code page, but two bytes in UTF-8 ("B\xfcro-PC" narrowed by ANSI).
      {L"B\u00fcro-PC", "B\xc3\xbcro-PC"},
      // Outside the ANSI code page altogether.
      {L"\u041e\u0444\u0438\u0441-\u041f\u041a",
       "\xd0\x9e\xd1\x84\xd0\xb8\xd1\x81-\xd0\x9f\xd0\x9a"},
      {L"\u6771\u4eac-PC", "\xe6\x9d\xb1\xe4\xba\xac-PC"},
  };
  WineHostName computer;
  for (const Case& c : cases) {
    ASSERT_TRUE(computer.set(c.name));
    EXPECT_EQ(host_name(), c.utf8);
  }
}

}  // namespace
}  // namespace tqr::platform
