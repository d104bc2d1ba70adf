#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The image coding of clipboard pictures: PNG (libpng), the packed
// device-independent bitmaps of the Windows clipboard and BMP files (a small
// reader and writer of our own), and JPEG (TurboJPEG) on the receiving side.
namespace tqr::desktop {

// 8-bit pixels, rows top-down: red, green, blue and, with 4 channels, alpha.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 3;  // 3 or 4
  std::vector<std::uint8_t> pixels;
};

struct DecodedImage {
  enum class Status { ok, invalid, too_large };
  Status status = Status::invalid;
  int width = 0;  // known for ok and too_large
  int height = 0;
  // RGBA when the source was RGBA, grey with alpha or palette-based; RGB for
  // every other layout (grey, RGB, RGB with a transparent colour, 16-bit ...).
  Image image;
};

// Decoders. A picture of more than `max_pixels` pixels is refused as
// too_large from its header, before its pixels are decoded.
DecodedImage decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);
// A packed DIB: BITMAPCOREHEADER, BITMAPINFOHEADER or a later header, optional
// colour masks and palette, then the rows; 1, 4, 8, 16, 24 and 32 bits per
// pixel, uncompressed or with bit fields.
DecodedImage decode_dib(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);
// A BMP file: "BM", the 14-byte file header, then a packed DIB.
DecodedImage decode_bmp(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);
DecodedImage decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);
// PNG, BMP or JPEG, told apart by their first bytes.
DecodedImage decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

// PNG of an RGB or RGBA image at zlib level `level`, with libpng's standard
// filter choice (no optimisation pass).
std::vector<std::uint8_t> encode_png(const Image& image, int level = 6);

// The same picture without its alpha channel (colours are not blended).
Image without_alpha(const Image& image);

// A packed 24-bit DIB: a 40-byte BITMAPINFOHEADER (96 dpi resolution fields),
// then the rows bottom-up, blue, green, red, each row padded to 4 bytes. Any
// alpha channel is dropped.
std::vector<std::uint8_t> encode_dib24(const Image& image);

}  // namespace tqr::desktop
