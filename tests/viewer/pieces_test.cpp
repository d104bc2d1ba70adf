// The viewer's small pieces on their own: the reconnection schedule, the
// outgoing queue, and pictures decoded for the window.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "support/temp_dir.h"
#include "viewer/event_queue.h"
#include "viewer/frame.h"
#include "viewer/remote_client_session.h"
#include "viewer/session_errors.h"

namespace tqr::viewer {
namespace {

TEST(ViewerSchedule, WaitsDoubleFromTwoSecondsUpToThirty) {
  const std::pair<int, double> cases[] = {{1, 2},  {2, 4},  {3, 8},  {4, 16},
                                          {5, 30}, {6, 30}, {40, 30}};
  for (const auto& [attempt, wait] : cases) {
    EXPECT_EQ(reconnect_delay_seconds(attempt), wait) << attempt;
  }
}

TEST(ViewerQueue, HoldsAtMost256AndFilesWaitInOrderBehindOtherItems) {
  EventQueue queue;
  ASSERT_TRUE(queue.try_push(FileItem{"a.bin"}));
  ASSERT_TRUE(queue.try_push(InputItem{protocol::KeyEvent{"x", true}}));
  ASSERT_TRUE(queue.try_push(FileItem{"b.bin"}));
  ASSERT_TRUE(queue.try_push(PingItem{1.5}));
  for (std::size_t i = queue.size(); i < EVENT_QUEUE_CAPACITY; ++i) {
    ASSERT_TRUE(queue.try_push(KeepaliveItem{}));
  }
  EXPECT_FALSE(queue.try_push(StopItem{}));
  EXPECT_EQ(queue.size(), EVENT_QUEUE_CAPACITY);
  // Between a file's chunks the sender takes what is not a file...
  auto first = queue.pop_non_file();
  ASSERT_TRUE(first && std::holds_alternative<InputItem>(*first));
  auto second = queue.pop_non_file();
  ASSERT_TRUE(second && std::holds_alternative<PingItem>(*second));
  // ...and the files stay first, in their order.
  auto next = queue.pop(std::chrono::milliseconds(0));
  ASSERT_TRUE(next && std::holds_alternative<FileItem>(*next));
  EXPECT_EQ(std::get<FileItem>(*next).path, "a.bin");
  next = queue.pop(std::chrono::milliseconds(0));
  ASSERT_TRUE(next && std::holds_alternative<FileItem>(*next));
  EXPECT_EQ(std::get<FileItem>(*next).path, "b.bin");
  EventQueue empty;
  EXPECT_FALSE(empty.pop(std::chrono::milliseconds(10)));
  EXPECT_FALSE(empty.pop_non_file());
}

std::vector<std::uint8_t> jpeg_of(int width, int height, std::uint8_t r, std::uint8_t g,
                                  std::uint8_t b) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width * height * 3));
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  std::vector<std::uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

TEST(ViewerFrames, JpegBecomesBgrxRowsTopDown) {
  const auto frame = decode_jpeg_frame(jpeg_of(33, 17, 200, 100, 20));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 33);
  EXPECT_EQ(frame->height, 17);
  ASSERT_EQ(frame->pixels.size(), 33u * 17u * 4u);
  const std::uint8_t* p = frame->pixels.data() + frame->stride() * 8 + 16 * 4;
  EXPECT_NEAR(p[0], 20, 4);   // blue
  EXPECT_NEAR(p[1], 100, 4);  // green
  EXPECT_NEAR(p[2], 200, 4);  // red
  EXPECT_EQ(p[3], 255);
  EXPECT_THROW(decode_jpeg_frame(std::vector<std::uint8_t>{'x', 'y', 'z'}), ConnectionError);
}

// A BMP file as FFmpeg writes it: 24 bits, rows bottom-up, padded to 4 bytes.
std::vector<std::uint8_t> bmp_of(int width, int height, int bits, bool top_down) {
  const std::size_t bytes = static_cast<std::size_t>(bits / 8);
  const std::size_t row = (static_cast<std::size_t>(width) * bytes + 3) & ~std::size_t{3};
  const std::size_t size = 54 + row * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> out(size, 0);
  const auto put = [&](std::size_t at, std::uint32_t value, int width_bytes) {
    for (int i = 0; i < width_bytes; ++i)
      out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put(2, static_cast<std::uint32_t>(size), 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, static_cast<std::uint32_t>(width), 4);
  put(22, static_cast<std::uint32_t>(top_down ? -height : height), 4);
  put(26, 1, 2);
  put(28, static_cast<std::uint32_t>(bits), 2);
  // The picture's top row is white, every other row is blue.
  for (int y = 0; y < height; ++y) {
    const int stored = top_down ? y : height - 1 - y;
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = out.data() + 54 + row * static_cast<std::size_t>(stored) +
                        static_cast<std::size_t>(x) * bytes;
      p[0] = 255;
      p[1] = p[2] = y == 0 ? 255 : 0;
    }
  }
  return out;
}

TEST(ViewerFrames, BmpFilesOfTheDecoderBecomeBgrxRowsTopDown) {
  const struct {
    int width, height, bits;
    bool top_down;
  } cases[] = {{5, 3, 24, false}, {4, 2, 24, false}, {3, 4, 32, false}, {6, 3, 24, true}};
  for (const auto& c : cases) {
    const auto frame = frame_from_bmp(bmp_of(c.width, c.height, c.bits, c.top_down));
    ASSERT_EQ(frame->width, c.width);
    ASSERT_EQ(frame->height, c.height);
    const std::uint8_t* top = frame->pixels.data();
    const std::uint8_t* bottom =
        frame->pixels.data() + frame->stride() * static_cast<std::size_t>(c.height - 1);
    EXPECT_EQ((std::vector<int>{top[0], top[1], top[2], top[3]}),
              (std::vector<int>{255, 255, 255, 255}))
        << c.width << "x" << c.height;
    EXPECT_EQ((std::vector<int>{bottom[0], bottom[1], bottom[2], bottom[3]}),
              (std::vector<int>{255, 0, 0, 255}))
        << c.width << "x" << c.height;
  }
  auto truncated = bmp_of(5, 3, 24, false);
  truncated.resize(truncated.size() - 1);
  EXPECT_THROW(frame_from_bmp(truncated), ConnectionError);
  EXPECT_THROW(frame_from_bmp(std::vector<std::uint8_t>(60, 'B')), ConnectionError);
}

}  // namespace
}  // namespace tqr::viewer
