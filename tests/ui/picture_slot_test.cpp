// The newest-picture slot between a viewer session and its window.
#include "ui/picture_slot.h"

#include <gtest/gtest.h>

#include "viewer/frame.h"

namespace tqr::ui {
namespace {

std::shared_ptr<const viewer::ViewerFrame> picture(int width) {
  auto frame = std::make_shared<viewer::ViewerFrame>();
  frame->width = width;
  frame->height = 1;
  return frame;
}

TEST(PictureSlot, OnlyAPictureIntoAnEmptySlotWakesTheWindowAndTheNewestWins) {
  PictureSlot slot;
  EXPECT_EQ(slot.take().frame, nullptr);
  EXPECT_TRUE(slot.put(picture(1)));   // empty: a paint must be posted
  EXPECT_FALSE(slot.put(picture(2)));  // a paint is on its way already
  EXPECT_FALSE(slot.put(picture(3)));
  const auto taken = slot.take();
  ASSERT_NE(taken.frame, nullptr);
  EXPECT_EQ(taken.frame->width, 3);  // the older ones were dropped
  EXPECT_LE(taken.arrived, PictureSlot::Clock::now());
  EXPECT_EQ(slot.take().frame, nullptr);
  EXPECT_TRUE(slot.put(picture(4)));  // empty again after the paint took it
}

TEST(PictureSlot, AClosedSlotDropsWhatItHeldAndTakesNoMore) {
  PictureSlot slot;
  slot.put(picture(1));
  slot.close();
  EXPECT_EQ(slot.take().frame, nullptr);
  EXPECT_FALSE(slot.put(picture(2)));
  EXPECT_EQ(slot.take().frame, nullptr);
}

}  // namespace
}  // namespace tqr::ui
