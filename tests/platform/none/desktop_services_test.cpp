// Systems without a windowing system: nothing is captured, injected or read,
// and capture failures are system errors so that streams keep retrying.
#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/screen.h"

namespace tqr::platform {
namespace {

TEST(NoDesktopTest, CaptureFailsAsASystemErrorAndNothingIsListed) {
  EXPECT_EQ(primary_screen_size(), std::nullopt);
  EXPECT_EQ(primary_monitor_rect(), std::nullopt);
  EXPECT_TRUE(enumerate_monitors().monitors.empty());
  auto capturer = ScreenCapturer::create();
  EXPECT_THROW(capturer->grab(), CaptureSystemError);
  try {
    capturer->grab_fallback();
    ADD_FAILURE() << "captured without a screen";
  } catch (const CaptureSystemError& e) {
    EXPECT_STREQ(e.what(), "Windows GDI capture is unavailable");
  }
}

TEST(NoDesktopTest, InjectionAndClipboardDoNothing) {
  auto injector = InputInjector::create();
  EXPECT_FALSE(injector->active());
  EXPECT_EQ(injector->pointer_area(), std::nullopt);

  auto clipboard = SystemClipboard::create();
  EXPECT_EQ(clipboard->sequence(), 0u);
  EXPECT_FALSE(clipboard->set_text("x"));
  EXPECT_EQ(clipboard->get_text(), std::nullopt);
  EXPECT_FALSE(clipboard->has_image());
  EXPECT_EQ(clipboard->get_image(), std::nullopt);
  EXPECT_FALSE(clipboard->set_image({1, 2, 3}));
}

}  // namespace
}  // namespace tqr::platform
