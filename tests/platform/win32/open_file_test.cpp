// Opening a file with its associated application through the shell. A missing
// file must be refused (ShellExecuteW answers 32 or less), never reported as opened.
#include <gtest/gtest.h>

#include "platform/open_file.h"
#include "platform/test_env.h"

namespace tqr::platform {
namespace {

TEST(OpenWithAssociatedApp, AMissingFileIsRefused) {
  test::PlatformTempDir dir;
  EXPECT_FALSE(open_with_associated_app(dir.path() / "no such photo.jpg"));
}

}  // namespace
}  // namespace tqr::platform
