#include "video/jpeg_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tqr::video {
namespace {

using platform::BgraImage;

// The picture scaled in one pass by a scaler set up on its own (sws_getContext,
// one thread, JPEG's full range straight from libswscale): full-range Y, Cb
// and Cr planes one after the other.
std::vector<std::uint8_t> single_pass_planes(const BgraImage& image, PictureSize to) {
  SwsContext* scaler =
      sws_getContext(image.width, image.height, AV_PIX_FMT_BGR0, to.width, to.height,
                     AV_PIX_FMT_YUV444P, SWS_LANCZOS, nullptr, nullptr, nullptr);
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(scaler, bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);
  const std::size_t plane = static_cast<std::size_t>(to.width) * to.height;
  std::vector<std::uint8_t> planes(plane * 3);
  const std::uint8_t* source[4] = {image.data, nullptr, nullptr, nullptr};
  const int source_stride[4] = {static_cast<int>(image.stride), 0, 0, 0};
  std::uint8_t* target[4] = {planes.data(), planes.data() + plane, planes.data() + 2 * plane,
                             nullptr};
  const int target_stride[4] = {to.width, to.width, to.width, 0};
  EXPECT_EQ(sws_scale(scaler, source, source_stride, 0, image.height, target, target_stride),
            to.height);
  sws_freeContext(scaler);
  return planes;
}

// The planes encoded by TurboJPEG's own encoder from YCbCr planes.
std::vector<std::uint8_t> turbojpeg_of_planes(const std::vector<std::uint8_t>& planes,
                                              PictureSize size, int quality) {
  const std::size_t plane = static_cast<std::size_t>(size.width) * size.height;
  tjhandle compressor = tjInitCompress();
  const unsigned char* yuv[3] = {planes.data(), planes.data() + plane, planes.data() + 2 * plane};
  const int strides[3] = {size.width, size.width, size.width};
  unsigned char* out = nullptr;
  unsigned long length = 0;
  EXPECT_EQ(tjCompressFromYUVPlanes(compressor, yuv, size.width, strides, size.height, TJSAMP_444,
                                    &out, &length, quality, TJFLAG_ACCURATEDCT),
            0);
  std::vector<std::uint8_t> jpeg(out, out + length);
  tjFree(out);
  tjDestroy(compressor);
  return jpeg;
}

// How two sets of planes of one size differ: the largest difference, and
// how many samples differ by more than 2 levels.
struct Difference {
  int largest = 0;
  std::size_t over_two = 0;
};
Difference difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  Difference d;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const int by = std::abs(a[i] - b[i]);
    d.largest = std::max(d.largest, by);
    if (by > 2) ++d.over_two;
  }
  return d;
}

TEST(JpegEncoderTest, EncodingWhileScalingGivesTheSinglePassPicture) {
  // Busy pictures (gradients and a pattern that changes every pixel) with
  // padded rows, so that any seam between bands would show; sizes that are
  // not whole 8x8 blocks make the encoder pad the last column and row. The
  // scaled planes must be those of a plain single pass within the rounding
  // of the range stretch, and the JPEG bytes exactly TurboJPEG's for them.
  struct Case {
    int width, height, max_width, quality;
  };
  const Case cases[] = {
      {2560, 1440, 1920, 82},  // 1920x1080: whole blocks
      {2001, 1001, 1917, 70},  // 1917x959: a partial block at the right and the bottom
      {3840, 2160, 1920, 95},
      {30, 21, 13, 82},  // 13x9: less than two blocks each way
  };
  for (const Case& c : cases) {
    const std::size_t stride = c.width * 4 + 64;
    std::vector<std::uint8_t> pixels(stride * c.height);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        std::uint8_t* p = &pixels[y * stride + x * 4];
        p[0] = static_cast<std::uint8_t>(x * 255 / c.width);
        p[1] = static_cast<std::uint8_t>(y * 255 / c.height);
        p[2] = static_cast<std::uint8_t>((x * 7 + y * 13) ^ (x >> 3));
        p[3] = 0;
      }
    }
    const BgraImage image{pixels.data(), c.width, c.height, stride};
    const PictureSize to = scaled_size(c.width, c.height, c.max_width);
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " -> " +
                             std::to_string(to.width) + "x" + std::to_string(to.height);
    JpegEncoder encoder;
    // The stages one after the other, as the benchmark runs them.
    EXPECT_EQ(encoder.scale(image, c.max_width), to);
    const std::vector<std::uint8_t> planes = encoder.scaled_planes();
    // Within 2 levels, but where the filter's ringing at a sharp edge of
    // saturated colour leaves the legal range: the single pass cuts it off
    // before the vertical filter, the stretch only at the end (a few levels
    // apart, at a few samples in ten thousand). A seam between bands would
    // spoil whole rows, by far more.
    const Difference d = difference(planes, single_pass_planes(image, to));
    EXPECT_LE(d.largest, 12) << name;
    EXPECT_LE(d.over_two, planes.size() / 10000) << name;
    const auto reference = turbojpeg_of_planes(planes, to, c.quality);
    std::vector<std::uint8_t> jpeg;
    encoder.compress_scaled(c.quality, jpeg);
    EXPECT_EQ(jpeg, reference) << name << ", in stages";
    // Scaling and encoding at once, twice with the scalers and buffers kept.
    for (const char* frame : {"first frame", "second frame"}) {
      encoder.encode(image, c.max_width, c.quality, jpeg);
      EXPECT_EQ(jpeg, reference) << name << ", " << frame;
    }
  }
}

TEST(JpegEncoderTest, TheRangeStretchKeepsBlackWhiteAndPrimaries) {
  // Flat colours, where the scaler adds nothing of its own: JPEG's full-range
  // BT.601 values.
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    int y, cb, cr;
  };
  const Case cases[] = {
      {"black", 0, 0, 0, 0, 128, 128},   {"white", 255, 255, 255, 255, 128, 128},
      {"red", 0, 0, 255, 76, 85, 255},   {"green", 0, 255, 0, 150, 44, 21},
      {"blue", 255, 0, 0, 29, 255, 107}, {"grey", 128, 128, 128, 128, 128, 128},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(64) * 32 * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = c.b;
      pixels[i + 1] = c.g;
      pixels[i + 2] = c.r;
      pixels[i + 3] = 0;
    }
    JpegEncoder encoder;
    const PictureSize to = encoder.scale({pixels.data(), 64, 32, 64 * 4}, 48);
    const std::vector<std::uint8_t> planes = encoder.scaled_planes();
    const std::size_t plane = static_cast<std::size_t>(to.width) * to.height;
    const std::size_t middle = static_cast<std::size_t>(to.height / 2) * to.width + to.width / 2;
    EXPECT_NEAR(planes[middle], c.y, 1) << c.name;
    EXPECT_NEAR(planes[plane + middle], c.cb, 1) << c.name;
    EXPECT_NEAR(planes[2 * plane + middle], c.cr, 1) << c.name;
  }
}

TEST(JpegEncoderTest, AFailedEncodingIsReportedAndTheNextPictureIsWhole) {
  // JPEG has no room for a picture over 65500 pixels wide: libjpeg refuses it
  // while the scaling thread is at work, and the encoder must come back for
  // the next picture.
  std::vector<std::uint8_t> wide(static_cast<std::size_t>(70000) * 16 * 4, 0x40);
  const BgraImage too_wide{wide.data(), 70000, 16, 70000 * 4};
  JpegEncoder encoder;
  std::vector<std::uint8_t> jpeg{1, 2, 3};
  try {
    encoder.encode(too_wide, 65536, 82, jpeg);
    FAIL() << "a picture 65536 wide was encoded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("JPEG encoding failed: "), std::string::npos) << e.what();
  }
  EXPECT_EQ(jpeg, (std::vector<std::uint8_t>{1, 2, 3}));  // left as it was

  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(640) * 480 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 31);
  const BgraImage image{pixels.data(), 640, 480, 640 * 4};
  encoder.encode(image, 320, 82, jpeg);
  const PictureSize to = scaled_size(640, 480, 320);
  std::vector<std::uint8_t> again;
  EXPECT_EQ(encoder.scale(image, 320), to);
  encoder.compress_scaled(82, again);
  EXPECT_EQ(jpeg, again);
  EXPECT_EQ(jpeg, turbojpeg_of_planes(encoder.scaled_planes(), to, 82));
}

}  // namespace
}  // namespace tqr::video
