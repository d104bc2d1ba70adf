#include "video/jpeg_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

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
// one thread), encoded by TurboJPEG as the encoder does.
std::vector<std::uint8_t> single_pass_jpeg(const BgraImage& image, PictureSize to, int quality) {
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
  tjhandle compressor = tjInitCompress();
  const unsigned char* yuv[3] = {planes.data(), planes.data() + plane, planes.data() + 2 * plane};
  const int strides[3] = {to.width, to.width, to.width};
  unsigned char* out = nullptr;
  unsigned long length = 0;
  EXPECT_EQ(tjCompressFromYUVPlanes(compressor, yuv, to.width, strides, to.height, TJSAMP_444, &out,
                                    &length, quality, TJFLAG_ACCURATEDCT),
            0);
  std::vector<std::uint8_t> jpeg(out, out + length);
  tjFree(out);
  tjDestroy(compressor);
  return jpeg;
}

TEST(JpegEncoderTest, EncodingWhileScalingGivesTheSinglePassPicture) {
  // The same bytes as a plain single pass, for busy pictures (gradients and
  // a pattern that changes every pixel) with padded rows, so that any seam
  // between slices would show; sizes that are not whole 8x8 blocks make the
  // encoder pad the last column and row.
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
    const auto reference = single_pass_jpeg(image, to, c.quality);
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " -> " +
                             std::to_string(to.width) + "x" + std::to_string(to.height);
    JpegEncoder encoder;
    std::vector<std::uint8_t> jpeg;
    encoder.encode(image, c.max_width, c.quality, jpeg);
    EXPECT_EQ(jpeg, reference) << name;
    // Again with the same scaler and buffers, kept from the first frame.
    encoder.encode(image, c.max_width, c.quality, jpeg);
    EXPECT_EQ(jpeg, reference) << name << ", second frame";
    // The stages one after the other, as the benchmark runs them.
    EXPECT_EQ(encoder.scale(image, c.max_width), to);
    encoder.compress_scaled(c.quality, jpeg);
    EXPECT_EQ(jpeg, reference) << name << ", in stages";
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
  EXPECT_EQ(jpeg, single_pass_jpeg(image, scaled_size(640, 480, 320), 82));
}

}  // namespace
}  // namespace tqr::video
