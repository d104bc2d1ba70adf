// Windows-only: the DPAPI details that the interface test cannot see.
#include <windows.h>
// wincrypt.h and dpapi.h need windows.h first.
#include <dpapi.h>
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/protection.h"

namespace tqr::platform {
namespace {

using Bytes = std::vector<unsigned char>;

TEST(Win32ProtectionTest, BlobsCarryTheApplicationNameAsDescription) {
  const Bytes plain = {'k', 'e', 'y'};
  Bytes blob = protect_bytes(plain);
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
  DATA_BLOB out{};
  LPWSTR description = nullptr;
  ASSERT_TRUE(::CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr,
                                   CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(Bytes(out.pbData, out.pbData + out.cbData), plain);
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(std::wstring(description), L"Tarvok Quest Remote");
  ::LocalFree(description);
  ::LocalFree(out.pbData);
}

TEST(Win32ProtectionTest, ReadsBlobsMadeByDpapiDirectly) {
  BYTE plain[] = {'t', 'o', 'k', 'e', 'n'};
  DATA_BLOB in{sizeof plain, plain};
  DATA_BLOB out{};
  ASSERT_TRUE(::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  const Bytes blob(out.pbData, out.pbData + out.cbData);
  ::LocalFree(out.pbData);
  EXPECT_EQ(unprotect_bytes(blob), Bytes(std::begin(plain), std::end(plain)));
}

TEST(Win32ProtectionTest, RefusalCarriesTheWindowsErrorCode) {
  Bytes blob = protect_bytes(Bytes{1, 2, 3, 4});
  blob.back() ^= 0xFF;
  try {
    unprotect_bytes(blob);
    FAIL() << "a tampered blob was accepted";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().category(), std::system_category());
    EXPECT_NE(e.code().value(), 0);
  }
}

}  // namespace
}  // namespace tqr::platform
