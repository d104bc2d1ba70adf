#include "video/capture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>

#include "support/jpeg_picture.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"

namespace tqr::video {
namespace {

using platform::BgraImage;
using platform::MonitorRect;

TEST(ScaledSizeTest, WidthLimitAndRoundHalfToEven) {
  struct Case {
    int width, height, max_width;
    PictureSize expected;
  };
  // Both .5 rows are needed to pin the rounding: half up would give 721 and 722, half down 720 and
  // 721, and half to even alone gives 720 and 722.
  const Case cases[] = {
      {2560, 1440, 1920, {1920, 1080}},
      {2560, 1441, 1280, {1280, 720}},  // 720.5 goes to the even 720
      {2560, 1443, 1280, {1280, 722}},  // 721.5 goes to the even 722
      {1920, 1080, 1920, {1920, 1080}},
      {1280, 1024, 1920, {1280, 1024}},  // never enlarged
      {3, 2, 2, {2, 1}},                 // 1.33
      {3, 1, 2, {2, 1}},                 // 0.67
      {10000, 1, 640, {640, 1}},         // 0.064, but at least 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaled_size(c.width, c.height, c.max_width), c.expected)
        << c.width << "x" << c.height << " to " << c.max_width;
  }
}

TEST(OrderMonitorsTest, PrimaryFirstThenByPositionKeepingTiesInOrder) {
  // The primary at x 0 goes ahead of the one at x -1920; the others follow from left to right. The
  // first number of each record is its place in the new order, not the place where it was found.
  const std::vector<MonitorRect> found{
      {1920, 0, 1280, 1024, false}, {0, 0, 2560, 1440, true}, {-1920, 0, 1920, 1080, false}};
  const std::vector<MonitorRecord> expected{{0, 0, 0, 2560, 1440, true},
                                            {1, -1920, 0, 1920, 1080, false},
                                            {2, 1920, 0, 1280, 1024, false}};
  EXPECT_EQ(order_monitors(found, {800, 600}), expected);

  // With equal x the smaller y wins, so -50 comes first. The two at 0,0 are told apart by width:
  // 100 was found before 200 and must stay so.
  const std::vector<MonitorRect> ties{
      {0, 0, 100, 100, false}, {0, -50, 10, 10, false}, {0, 0, 200, 200, false}};
  const auto ordered = order_monitors(ties, {800, 600});
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].y, -50);
  EXPECT_EQ(ordered[1].width, 100);
  EXPECT_EQ(ordered[2].width, 200);
}

TEST(OrderMonitorsTest, NoMonitorGivesOnePrimaryOfTheDesktopSize) {
  EXPECT_EQ(order_monitors({}, {1600, 900}),
            (std::vector<MonitorRecord>{{0, 0, 0, 1600, 900, true}}));
}

// The pointer goes over the picture by its alpha, in premultiplied colours,
// and only where it overlaps the band of rows given and the picture's width.
TEST(DrawPointerTest, BlendsByAlphaAndClipsToTheBandAndTheWidth) {
  // A 2 x 2 pointer: opaque red, transparent, half-covering white (premultiplied
  // 0x80 over each channel), opaque blue.
  platform::PointerImage pointer{0, 0, 2, 2, 1, {0xffff0000, 0x00000000, 0x80808080, 0xff0000ff}};
  constexpr std::uint8_t B = 10, G = 20, R = 30;
  // Alpha 0x80 leaves 127/255 of the picture's colour, and the added 127 rounds to the nearest.
  // For blue that is (10 * 127 + 127) / 255 = 5, so 128 + 5 = 133; green gives 138 and red 143.
  const std::uint8_t half_b = 0x80 + (B * 127 + 127) / 255;
  const std::uint8_t half_g = 0x80 + (G * 127 + 127) / 255;
  const std::uint8_t half_r = 0x80 + (R * 127 + 127) / 255;
  struct Pixel {
    int x, y;
    std::uint8_t b, g, r;
  };
  // The pointer's pixels go row by row. With its corner at 1,1, red lands on 1,1, the transparent
  // one on 2,1, the half white on 1,2 and blue on 2,2. With the corner at -1,0 its right column
  // remains: nothing at 0,0 and blue at 0,1.
  const struct Case {
    const char* name;
    int left, top;             // the pointer's corner
    int first_row, rows;       // the band of the 4 x 3 picture given
    std::vector<Pixel> drawn;  // every other pixel keeps its colour
  } cases[] = {
      {"inside",
       1,
       1,
       0,
       3,
       {{1, 1, 0, 0, 255}, {1, 2, half_b, half_g, half_r}, {2, 2, 255, 0, 0}}},
      {"left edge cut", -1, 0, 0, 3, {{0, 1, 255, 0, 0}}},
      {"right edge cut", 3, 0, 0, 3, {{3, 0, 0, 0, 255}, {3, 1, half_b, half_g, half_r}}},
      {"above the picture", 0, -1, 0, 3, {{0, 0, half_b, half_g, half_r}, {1, 0, 255, 0, 0}}},
      {"band starting lower", 0, 1, 2, 1, {{0, 2, half_b, half_g, half_r}, {1, 2, 255, 0, 0}}},
      {"band ending higher", 0, 1, 0, 2, {{0, 1, 0, 0, 255}}},
      {"wholly outside", 4, 0, 0, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer holds just the band, so its first byte belongs to picture row first_row. For the
    // band starting at row 2 that is 16 bytes in all, and a pointer row drawn at its picture
    // offset would land outside them.
    std::vector<std::uint8_t> band(static_cast<std::size_t>(c.rows) * 4 * 4);
    for (std::size_t i = 0; i < band.size(); i += 4) {
      band[i] = B;
      band[i + 1] = G;
      band[i + 2] = R;
      band[i + 3] = 0;
    }
    pointer.left = c.left;
    pointer.top = c.top;
    draw_pointer(band.data(), 4, c.first_row, c.rows, 4 * 4, pointer);
    for (int y = c.first_row; y < c.first_row + c.rows; ++y) {
      for (int x = 0; x < 4; ++x) {
        Pixel want{x, y, B, G, R};
        for (const auto& d : c.drawn)
          if (d.x == x && d.y == y) want = d;
        const std::uint8_t* p =
            band.data() + static_cast<std::size_t>(y - c.first_row) * 16 + x * 4;
        EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}),
                  (std::vector<int>{want.b, want.g, want.r, 0}))
            << "at " << x << "," << y;
      }
    }
  }
}

// BT.601 in the limited range, from the standard's formulas in floating point.
struct Yuv {
  int y, u, v;
};
Yuv bt601(double b, double g, double r) {
  return {static_cast<int>(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255)),
          static_cast<int>(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255)),
          static_cast<int>(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255))};
}

// A BGRX picture whose pixel (x, y) has colour `colour(x, y)` (blue, green, red).
std::vector<std::uint8_t> bgrx_picture(int width, int height,
                                       std::function<std::array<int, 3>(int, int)> colour) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto c = colour(x, y);
      for (int i = 0; i < 3; ++i) out[(static_cast<std::size_t>(y) * width + x) * 4 + i] = c[i];
    }
  }
  return out;
}

TEST(Nv12Test, ColoursFollowBt601AndEachBlockHasTheChromaOfItsMean) {
  const std::array<int, 3> colours[] = {{0, 0, 0},    {255, 255, 255}, {0, 0, 255},
                                        {0, 255, 0},  {255, 0, 0},     {128, 128, 128},
                                        {10, 20, 30}, {200, 100, 50},  {255, 0, 255}};
  for (const auto& c : colours) {
    SCOPED_TRACE(::testing::Message() << c[0] << "," << c[1] << "," << c[2]);
    const auto picture = bgrx_picture(4, 2, [&](int, int) { return c; });
    std::vector<std::uint8_t> nv12(nv12_bytes(4, 2));
    ASSERT_EQ(nv12.size(), 12u);
    bgrx_to_nv12(picture.data(), 16, 4, 2, 0, 2, nv12.data());
    const Yuv want = bt601(c[0], c[1], c[2]);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(nv12[i], want.y, 1) << "luma " << i;
    for (int i = 8; i < 12; i += 2) {
      EXPECT_NEAR(nv12[i], want.u, 1);
      EXPECT_NEAR(nv12[i + 1], want.v, 1);
    }
  }
  // A block half black, half white has the chroma of grey and its own luma per pixel.
  const auto stripes = bgrx_picture(2, 2, [](int x, int) {
    return x == 0 ? std::array<int, 3>{0, 0, 0} : std::array<int, 3>{255, 255, 255};
  });
  std::vector<std::uint8_t> nv12(nv12_bytes(2, 2));
  bgrx_to_nv12(stripes.data(), 8, 2, 2, 0, 2, nv12.data());
  EXPECT_EQ((std::vector<int>(nv12.begin(), nv12.end())),
            (std::vector<int>{16, 235, 16, 235, 128, 128}));
}

// Odd sizes (FFmpeg's layout: the chroma rounds up), and a band converted on
// its own touching only its own rows.
TEST(Nv12Test, OddSizesAndBandsKeepFfmpegsLayout) {
  EXPECT_EQ(nv12_bytes(1920, 1080), 1920u * 1080 * 3 / 2);
  EXPECT_EQ(nv12_bytes(5, 3), 15u + 3 * 2 * 2);
  // 5 x 3: a white last column and a white last row over black.
  const auto picture = bgrx_picture(5, 3, [](int x, int y) {
    return x == 4 || y == 2 ? std::array<int, 3>{255, 255, 255} : std::array<int, 3>{0, 0, 0};
  });
  std::vector<std::uint8_t> nv12(nv12_bytes(5, 3), 0xAA);
  bgrx_to_nv12(picture.data(), 20, 5, 3, 0, 3, nv12.data());
  EXPECT_EQ((std::vector<int>(nv12.begin(), nv12.begin() + 15)),
            (std::vector<int>{16, 16, 16, 16, 235, 16, 16, 16, 16, 235, 235, 235, 235, 235, 235}));
  // The chroma of white or black is grey; every byte of the layout is written.
  for (std::size_t i = 15; i < nv12.size(); ++i) EXPECT_EQ(nv12[i], 128) << i;

  // Rows 2 and 3 of a 4 x 6 red picture: luma rows 2 and 3, chroma row 1.
  const auto red = bgrx_picture(4, 6, [](int, int) { return std::array<int, 3>{0, 0, 255}; });
  std::vector<std::uint8_t> band(nv12_bytes(4, 6), 0xAA);
  bgrx_to_nv12(red.data() + 2 * 16, 16, 4, 6, 2, 2, band.data());
  const Yuv want = bt601(0, 0, 255);
  for (std::size_t i = 0; i < band.size(); ++i) {
    const bool luma_band = i >= 8 && i < 16;
    const bool chroma_band = i >= 24 + 4 && i < 24 + 8;
    if (luma_band) {
      EXPECT_NEAR(band[i], want.y, 1) << i;
    } else if (chroma_band) {
      EXPECT_NEAR(band[i], i % 2 == 0 ? want.u : want.v, 1) << i;
    } else {
      EXPECT_EQ(band[i], 0xAA) << i << " is outside the band";
    }
  }
}

// Stands in for the system's capture to count attempts and choose failures.
class ScriptedCapturer : public platform::ScreenCapturer {
 public:
  int failures_left = 0;        // grabs (either method) that fail as system errors
  bool fallback_works = false;  // the second method succeeds even while failures_left
  bool fault = false;           // the first method throws a non-system error
  int grabs = 0;
  int fallbacks = 0;
  std::uint8_t shade = 0x80;  // every pixel's bytes
  int changed_pixel = -1;     // a pixel of another shade, when not negative

  BgraImage grab() override {
    ++grabs;
    // The fault is thrown before failures_left is looked at, so it uses up none of the scripted
    // failures; the grab has been counted by then.
    if (fault) throw std::logic_error("capturer fault");
    return next("first method failed " + std::to_string(grabs));
  }
  BgraImage grab_fallback() override {
    ++fallbacks;
    if (fallback_works) return picture();
    return next("second method failed " + std::to_string(fallbacks));
  }

 private:
  // Both methods draw on the same count of failures, so an attempt in which both fail uses up two.
  BgraImage next(const std::string& message) {
    if (failures_left > 0) {
      --failures_left;
      throw platform::CaptureSystemError(message);
    }
    return picture();
  }
  BgraImage picture() {
    pixels.assign(64 * 48 * 4, shade);
    // Flips the lowest bit of the pixel's green byte, the smallest change there can be. For the
    // last pixel, 3071, that is byte 12285 of 12288.
    if (changed_pixel >= 0) pixels[static_cast<std::size_t>(changed_pixel) * 4 + 1] ^= 1;
    return {pixels.data(), 64, 48, 64 * 4};
  }
  std::vector<std::uint8_t> pixels;
};

TEST(JpegCaptureTest, RetriesSystemErrorsThreeTimesThenGivesTheLastOne) {
  auto owned = std::make_unique<ScriptedCapturer>();
  // Moving the unique_ptr hands over ownership but leaves the object where it is, so this
  // reference holds for as long as the JpegCapture lives.
  ScriptedCapturer& capturer = *owned;
  capturer.failures_left = 100;
  JpegCapture capture(std::move(owned));
  try {
    capture.capture_jpeg(1920, 82);
    FAIL() << "capture succeeded";
  } catch (const platform::CaptureSystemError& e) {
    // Each of the three attempts tries the first method and then the second, so the sixth failure
    // is the last, and its message is the one that reaches the caller.
    EXPECT_STREQ(e.what(), "second method failed 3");
  }
  EXPECT_EQ(capturer.grabs, 3);
  EXPECT_EQ(capturer.fallbacks, 3);

  // Two failed attempts, then the first method works on the third.
  capturer.grabs = capturer.fallbacks = 0;
  // Four failures cover both methods in attempts one and two; the third grab then succeeds and the
  // second method is not asked again.
  capturer.failures_left = 4;
  const JpegFrame frame = capture.capture_jpeg(1920, 82);
  EXPECT_EQ(capturer.grabs, 3);
  EXPECT_EQ(capturer.fallbacks, 2);
  EXPECT_EQ(frame.width, 64);
  EXPECT_EQ(frame.height, 48);
}

TEST(JpegCaptureTest, AnUnchangedGrabIsNotEncodedAgain) {
  auto owned = std::make_unique<ScriptedCapturer>();
  ScriptedCapturer& capturer = *owned;
  JpegCapture capture(std::move(owned));
  struct Step {
    const char* what;
    std::uint8_t shade;
    int changed_pixel;
    int quality;
    bool encoded;
  };
  // The order of the rows matters, as each is compared with what the rows before it left behind. A
  // change of quality alone must encode again, since the last JPEG was made at the other one.
  const Step steps[] = {
      {"the first grab", 0x80, -1, 82, true},
      {"the same pixels", 0x80, -1, 82, false},
      {"the same pixels again", 0x80, -1, 82, false},
      {"the same pixels at another quality", 0x80, -1, 70, true},
      {"then at that quality", 0x80, -1, 70, false},
      // Off the sampled grid: only the digest sees it.
      {"the last pixel changed", 0x80, 64 * 48 - 1, 70, true},
      {"the last pixel as it was", 0x80, 64 * 48 - 1, 70, false},
      // On the grid: the samples differ, so no digest is taken...
      {"the first pixel changed instead", 0x80, 0, 70, true},
      {"another shade", 0x20, -1, 70, true},
      // ...and the first still grab after them is encoded once more.
      {"that shade again", 0x20, -1, 70, true},
      {"that shade once more", 0x20, -1, 70, false},
      {"a pixel off the grid, after a still grab", 0x20, 64 * 48 - 1, 70, true},
      {"a pixel off the grid, unchanged", 0x20, 64 * 48 - 1, 70, false},
  };
  for (const auto& step : steps) {
    capturer.shade = step.shade;
    capturer.changed_pixel = step.changed_pixel;
    const auto frame = capture.capture_changed_jpeg(1920, step.quality);
    EXPECT_EQ(frame.has_value(), step.encoded) << step.what;
    if (frame) {
      EXPECT_EQ(frame->width, 64) << step.what;
    }
  }
  // The one-shot form always encodes, and what it encoded is not taken for
  // the stream's last picture.
  EXPECT_TRUE(capture.capture_jpeg(1920, 70).jpeg.size() > 0);
  // These pixels at quality 70 were skipped in the table's last row, yet they are encoded here,
  // because the one-shot capture came in between.
  EXPECT_TRUE(capture.capture_changed_jpeg(1920, 70));
}

TEST(JpegCaptureTest, TheDigestSeesEveryPixelAndNoPadding) {
  const int width = 7, height = 3;  // rows of 28 bytes: a 32-byte step never fits
  auto digest_of = [&](std::size_t stride, int changed_byte, std::uint8_t padding) {
    std::vector<std::uint8_t> pixels(stride * height, padding);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width * 4; ++x) pixels[y * stride + x] = static_cast<std::uint8_t>(x + y);
    if (changed_byte >= 0) {
      // changed_byte counts picture bytes without padding. With a stride of 40, byte 30 is column
      // 2 of row 1 and so lies at offset 42.
      const std::size_t at = static_cast<std::size_t>(changed_byte / (width * 4)) * stride +
                             static_cast<std::size_t>(changed_byte % (width * 4));
      pixels[at] ^= 0x10;
    }
    return grab_digest({pixels.data(), width, height, stride});
  };
  const std::uint64_t plain = digest_of(width * 4, -1, 0);
  EXPECT_EQ(digest_of(width * 4 + 12, -1, 0xAA), plain);  // row padding is not looked at
  EXPECT_EQ(digest_of(width * 4 + 12, -1, 0x55), plain);
  std::set<std::uint64_t> seen{plain};
  // The insert fails when a digest equals the plain one or that of an earlier byte, so the 84
  // changed pictures must differ from one another too.
  for (int byte = 0; byte < width * height * 4; ++byte)
    EXPECT_TRUE(seen.insert(digest_of(width * 4 + 12, byte, 0)).second) << "byte " << byte;
  // Same bytes, other shape.
  std::vector<std::uint8_t> flat(width * height * 4, 0x33);
  // The same 84 bytes are read once as 7 x 3 and once as 21 x 1, so the size itself must go into
  // the digest.
  EXPECT_NE(grab_digest({flat.data(), width, height, width * 4}),
            grab_digest({flat.data(), width * height, 1, width * height * 4}));
}

TEST(JpegCaptureTest, TheSecondMethodServesWhenTheFirstFails) {
  auto owned = std::make_unique<ScriptedCapturer>();
  ScriptedCapturer& capturer = *owned;
  // The first method uses up the one failure, and the second then serves within the same attempt,
  // so neither is called twice.
  capturer.failures_left = 1;
  capturer.fallback_works = true;
  JpegCapture capture(std::move(owned));
  EXPECT_EQ(capture.capture_jpeg(1920, 82).width, 64);
  EXPECT_EQ(capturer.grabs, 1);
  EXPECT_EQ(capturer.fallbacks, 1);
}

TEST(JpegCaptureTest, OtherErrorsReachTheCallerAtOnce) {
  auto owned = std::make_unique<ScriptedCapturer>();
  ScriptedCapturer& capturer = *owned;
  capturer.fault = true;
  JpegCapture capture(std::move(owned));
  EXPECT_THROW(capture.capture_jpeg(1920, 82), std::logic_error);
  EXPECT_EQ(capturer.grabs, 1);
  EXPECT_EQ(capturer.fallbacks, 0);
}

// JPEG is lossy, so each channel may be off by 6.
void expect_near(test::JpegPixel got, test::JpegPixel want, const std::string& where) {
  EXPECT_NEAR(got.r, want.r, 6) << where;
  EXPECT_NEAR(got.g, want.g, 6) << where;
  EXPECT_NEAR(got.b, want.b, 6) << where;
}

// Baseline: a start-of-frame 0 marker, no progressive or arithmetic one.
bool is_baseline(const std::vector<std::uint8_t>& jpeg) {
  bool sof0 = false;
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF) continue;
    const std::uint8_t m = jpeg[i + 1];
    if (m == 0xC0) sof0 = true;
    // C4, C8 and CC lie within this range but are not frame headers: a Huffman table marker, for
    // one, is in ordinary baseline files and must not rule them out.
    if (m >= 0xC1 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return false;
    if (m == 0xDA) break;  // the scan starts: no more frame headers before it
  }
  return sof0;
}

class JpegDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
  }
};

TEST_F(JpegDesktopTest, ADesktopWiderThanTheLimitIsScaledAndKeepsItsColours) {
  struct Case {
    int width, height, max_width;
    PictureSize sent;
  };
  for (const Case c : {Case{2560, 1440, 1920, {1920, 1080}}, Case{2560, 1441, 1280, {1280, 720}},
                       Case{800, 600, 1920, {800, 600}}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // Declared ahead of the client and the capture, which use it, the display is also destroyed
    // after them.
    test::XvfbDisplay display(c.width, c.height);
    test::X11TestClient client;
    // Halves of odd sizes are cut down: 1441 / 2 = 720. The lower areas therefore take the
    // remainder, 721 rows, so that no row is left unpainted.
    const int half_w = c.width / 2, half_h = c.height / 2;
    client.paint(0, 0, half_w, half_h, {230, 30, 30});
    client.paint(half_w, 0, c.width - half_w, half_h, {30, 200, 60});
    client.paint(0, half_h, half_w, c.height - half_h, {20, 40, 220});
    client.paint(half_w, half_h, c.width - half_w, c.height - half_h, {250, 250, 250});

    EXPECT_EQ(desktop_size(), (ScreenSize{c.width, c.height}));
    JpegCapture capture;
    const JpegFrame frame = capture.capture_jpeg(c.max_width, 82);
    // The frame reports the desktop's size, not the sent one: 2560 here while the JPEG decodes to
    // 1920.
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    ASSERT_GE(frame.jpeg.size(), 4u);
    EXPECT_EQ(frame.jpeg[0], 0xFF);
    EXPECT_EQ(frame.jpeg[1], 0xD8);
    EXPECT_EQ(frame.jpeg[frame.jpeg.size() - 2], 0xFF);
    EXPECT_EQ(frame.jpeg.back(), 0xD9);
    EXPECT_TRUE(is_baseline(frame.jpeg));

    const auto d = test::decode_jpeg_picture(frame.jpeg);
    ASSERT_EQ(d.width, c.sent.width);
    ASSERT_EQ(d.height, c.sent.height);
    EXPECT_EQ(d.subsampling, TJSAMP_444);
    // Quarter points are the middles of the four areas, far from the borders where scaling and
    // JPEG blocks mix colours. For 1920 x 1080 the first is 480,270.
    const int qx = d.width / 4, qy = d.height / 4;
    expect_near(d.at(qx, qy), {230, 30, 30}, "top left");
    expect_near(d.at(3 * qx, qy), {30, 200, 60}, "top right");
    expect_near(d.at(qx, 3 * qy), {20, 40, 220}, "bottom left");
    expect_near(d.at(3 * qx, 3 * qy), {250, 250, 250}, "bottom right");

    // A second frame through the same capture sees a change.
    client.paint(0, 0, c.width, c.height, {0, 0, 0});
    const auto black = test::decode_jpeg_picture(capture.capture_jpeg(c.max_width, 82).jpeg);
    ASSERT_EQ(black.width, c.sent.width);
    expect_near(black.at(3 * qx, 3 * qy), {0, 0, 0}, "after repaint");
  }
}

TEST_F(JpegDesktopTest, MonitorsComeFromTheDisplayPrimaryFirst) {
  test::XvfbDisplay display(640, 240);
  test::X11TestClient client;
  client.set_monitors({{320, 0, 320, 240}, {0, 0, 320, 240}});
  const auto monitors = list_monitors();
  ASSERT_EQ(monitors.size(), 3u);  // Xvfb's own whole-screen monitor stays listed
  EXPECT_EQ(monitors[0], (MonitorRecord{0, 320, 0, 320, 240, true}));
  EXPECT_EQ(monitors[1], (MonitorRecord{1, 0, 0, 320, 240, false}));
  EXPECT_EQ(monitors[2], (MonitorRecord{2, 0, 0, 640, 240, false}));
  // The size is the primary monitor's, not the 640 x 240 of the whole screen.
  EXPECT_EQ(desktop_size(), (ScreenSize{320, 240}));
}

TEST(JpegWithoutDisplayTest, CaptureKeepsFailingAsASystemErrorAndMonitorsFallBack) {
  const char* old = std::getenv("DISPLAY");
  // Copied because setenv may make the pointer from getenv invalid.
  const std::string saved = old ? old : "";
  setenv("DISPLAY", ":987", 1);
  EXPECT_THROW(desktop_size(), CaptureSystemError);
  try {
    capture_jpeg(1920, 82);
    // ADD_FAILURE lets the test go on, where FAIL would return and leave the changed DISPLAY to
    // later tests.
    ADD_FAILURE() << "captured without a display";
  } catch (const CaptureSystemError& e) {
    EXPECT_STREQ(e.what(), "Cannot open X display :987");
  }
  // Listing monitors does not throw like the calls above; it falls back to one primary of 1920 x
  // 1080.
  EXPECT_EQ(list_monitors(), (std::vector<MonitorRecord>{{0, 0, 0, 1920, 1080, true}}));
  if (old) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace tqr::video
