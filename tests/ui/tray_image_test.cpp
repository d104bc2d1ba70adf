// The tray icon is drawn at run time: the shapes at their places and colours.
#include "ui/tray_image.h"

#include <gtest/gtest.h>

#include <QColor>

namespace tqr::ui {
namespace {

TEST(TrayImage, MonitorWithAStatusDot) {
  const QImage image = tray_image();
  ASSERT_EQ(image.size(), QSize(64, 64));
  EXPECT_TRUE(image.hasAlphaChannel());
  struct Case {
    const char* what;
    int x, y;
    const char* colour;
  } cases[] = {
      {"ground", 1, 62, "#0b1220"},
      {"ground beside the foot", 10, 57, "#0b1220"},
      {"ground above the bezel", 20, 4, "#0b1220"},
      {"bezel", 7, 30, "#2dd4bf"},
      {"screen", 30, 27, "#141f33"},
      {"neck", 32, 49, "#91a4bd"},
      {"foot", 20, 56, "#91a4bd"},
      {"status dot", 52, 13, "#22c55e"},
      {"dot outline", 52, 3, "#f5f8ff"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(image.pixelColor(c.x, c.y).name(), QColor(c.colour).name()) << c.what;
}

}  // namespace
}  // namespace tqr::ui
