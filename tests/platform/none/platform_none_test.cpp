#include <gtest/gtest.h>

#include <system_error>

#include "platform/console.h"
#include "platform/open_file.h"
#include "platform/process.h"
#include "platform/single_instance.h"

namespace tqr::platform {
namespace {

TEST(NonePlatform, StartsNoProcessAndHasNoInstanceGuard) {
  EXPECT_THROW(ChildProcess("anything", {}), std::system_error);
  EXPECT_THROW(run_captured("anything", {}, std::chrono::seconds(1)), std::system_error);
  EXPECT_FALSE(instance_guard_supported());
  EXPECT_FALSE(show_window_titled("Tarvok Quest Remote"));
  // No way to ask: what is meant only for a person at a console is not written.
  EXPECT_FALSE(stdout_is_console());
  // No desktop to open a received file with.
  EXPECT_FALSE(open_with_associated_app("photo.jpg"));
}

}  // namespace
}  // namespace tqr::platform
