// Clipboard pictures from the other side of a connection (PNG, BMP or JPEG,
// told apart by their first bytes) and packed DIBs as the Windows clipboard
// holds them. The first byte picks the reader and the pixel limit; the rest is
// the picture. What decodes is whole and within the limit, a picture over the
// limit is refused from its header, and whatever decodes goes through this
// program's own PNG and DIB writers and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <span>

#include "desktop/image.h"
#include "fuzz_check.h"

using namespace tqr;
using desktop::DecodedImage;

namespace {

bool same(const desktop::Image& a, const desktop::Image& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         a.pixels == b.pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Small limits keep each run quick and reach the too-large answer often.
  static constexpr std::uint64_t LIMITS[] = {64, 4096, 65536};
  const std::uint64_t limit = LIMITS[(data[0] >> 1) % 3];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const DecodedImage decoded =
      (data[0] & 1) != 0 ? desktop::decode_dib(bytes, limit) : desktop::decode_image(bytes, limit);

  const std::uint64_t pixels =
      static_cast<std::uint64_t>(decoded.width) * static_cast<std::uint64_t>(decoded.height);
  switch (decoded.status) {
    case DecodedImage::Status::invalid:
      FUZZ_CHECK(decoded.image.pixels.empty());
      return 0;
    case DecodedImage::Status::too_large:
      FUZZ_CHECK(pixels > limit);
      FUZZ_CHECK(decoded.image.pixels.empty());
      return 0;
    case DecodedImage::Status::ok:
      break;
  }
  const desktop::Image& image = decoded.image;
  FUZZ_CHECK(decoded.width > 0 && decoded.height > 0 && pixels <= limit);
  FUZZ_CHECK(image.width == decoded.width && image.height == decoded.height);
  FUZZ_CHECK(image.channels == 3 || image.channels == 4);
  FUZZ_CHECK(image.pixels.size() == pixels * static_cast<std::uint64_t>(image.channels));

  // What this program sends on is what it read.
  const DecodedImage png = desktop::decode_png(desktop::encode_png(image, 1), limit);
  FUZZ_CHECK(png.status == DecodedImage::Status::ok && same(png.image, image));
  const DecodedImage dib = desktop::decode_dib(desktop::encode_dib24(image), limit);
  FUZZ_CHECK(dib.status == DecodedImage::Status::ok &&
             same(dib.image, desktop::without_alpha(image)));
  return 0;
}
