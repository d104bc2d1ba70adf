// Windows-only: checks the effect through the system's own query.
#include "platform/dpi.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace tqr::platform {
namespace {

TEST(Win32DpiTest, DeclaringMakesTheProcessDpiAware) {
  declare_dpi_aware();
  EXPECT_TRUE(::IsProcessDPIAware());
  declare_dpi_aware();  // a second call is harmless
  EXPECT_TRUE(::IsProcessDPIAware());
}

}  // namespace
}  // namespace tqr::platform
