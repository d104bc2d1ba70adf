// The viewer's JPEG picture decoder with its size rules. The first 4 bytes are
// the screen size the host announced (2 bytes each, big-endian, the decoder's
// limit); the rest is one MSG_FRAME payload. A picture that decodes is within
// the limit and whole; one that does not leaves the decoder able to decode the
// next good picture.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "platform/screen.h"
#include "video/jpeg_encoder.h"
#include "viewer/frame.h"
#include "viewer/session_errors.h"

using namespace tqr;

namespace {

constexpr int GOOD_WIDTH = 16;
constexpr int GOOD_HEIGHT = 8;

// A small picture this program's own encoder made.
const std::vector<std::uint8_t>& good_picture() {
  static const std::vector<std::uint8_t> jpeg = [] {
    std::vector<std::uint8_t> pixels(GOOD_WIDTH * GOOD_HEIGHT * 4, 0x80);
    platform::BgraImage image{pixels.data(), GOOD_WIDTH, GOOD_HEIGHT, GOOD_WIDTH * 4};
    video::JpegEncoder encoder;
    std::vector<std::uint8_t> out;
    encoder.encode(image, GOOD_WIDTH, 80, out);
    return out;
  }();
  return jpeg;
}

void check_whole(const viewer::ViewerFrame& frame) {
  FUZZ_CHECK(frame.width > 0 && frame.height > 0);
  FUZZ_CHECK(frame.pixels.size() == frame.stride() * static_cast<std::size_t>(frame.height));
  // Opaque as the window paints it.
  for (std::size_t i = 3; i < frame.pixels.size(); i += 4) FUZZ_CHECK(frame.pixels[i] == 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int width = data[0] << 8 | data[1];
  const int height = data[2] << 8 | data[3];
  const std::span<const std::uint8_t> jpeg(data + 4, size - 4);

  viewer::JpegDecoder decoder;
  decoder.set_limit(width, height);
  const int max_width = std::clamp(width, 1, viewer::MAX_FRAME_WIDTH);
  const int max_height = std::clamp(height, 1, viewer::MAX_FRAME_HEIGHT);
  try {
    const auto frame = decoder.decode(jpeg);
    FUZZ_CHECK(frame);
    FUZZ_CHECK(frame->width <= max_width && frame->height <= max_height);
    check_whole(*frame);
  } catch (const viewer::ConnectionError& e) {
    FUZZ_CHECK(e.kind() == "FormatError");
  }

  // Whatever the bytes before did to it, the decoder still decodes a good
  // picture (within the limit) as a fresh decoder does.
  if (max_width >= GOOD_WIDTH && max_height >= GOOD_HEIGHT) {
    const auto again = decoder.decode(good_picture());
    FUZZ_CHECK(again->width == GOOD_WIDTH && again->height == GOOD_HEIGHT);
    check_whole(*again);
    FUZZ_CHECK(again->pixels == viewer::decode_jpeg_frame(good_picture())->pixels);
  }
  return 0;
}
