/*
 * Checks the conversions between raw pixels, PNG files and Windows bitmaps (DIBs), and the refusal
 * of damaged or oversized input. Sources are built byte by byte or with make_png and dib_header,
 * decoded under a pixel limit, and compared by status, channel count and exact bytes. Decoded
 * pixels run from the top row down in RGB or RGBA order, while the 24-bit and 32-bit bitmaps here
 * store blue first and a positive height means bottom row first, so expected bytes are often a
 * reordering of the input.
 */
#include "desktop/image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

namespace tqr::desktop {
namespace {

using Status = DecodedImage::Status;

// A PNG of any layout, written with libpng's simplified API (palette, grey
// and grey-with-alpha pictures cannot come from encode_png).
std::vector<std::uint8_t> make_png(int width, int height, png_uint_32 format,
                                   const std::vector<std::uint8_t>& pixels,
                                   const std::vector<std::uint8_t>& colormap = {}) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  if (!colormap.empty()) {
    // libpng wants entries, not bytes: a 6-byte map of RGB colours gives 6 / 3 = 2.
    image.colormap_entries =
        static_cast<png_uint_32>(colormap.size() / PNG_IMAGE_SAMPLE_CHANNELS(format));
  }
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out the size needed; the second call writes into a buffer
  // of that size.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0,
                            colormap.empty() ? nullptr : colormap.data());
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0,
                                        colormap.empty() ? nullptr : colormap.data()));
  // The write call sets size to the bytes really written, so the buffer is trimmed to the file's
  // end.
  out.resize(size);
  return out;
}

TEST(PngTest, LayoutsDecodeToRgbaOnlyForAlphaAndPaletteSources) {
  struct Case {
    const char* name;
    png_uint_32 format;
    std::vector<std::uint8_t> pixels;  // 2 x 1
    std::vector<std::uint8_t> colormap;
    int channels;
    std::vector<std::uint8_t> expected;  // decoded RGB or RGBA
  };
  // Palette pixels are indices: {1, 0} picks the second colour, 0 0 90, and then the first, 200 0
  // 0, each with alpha 255 added. Grey is spread over three channels, so 10 becomes 10 10 10.
  const Case cases[] = {
      {"rgb", PNG_FORMAT_RGB, {1, 2, 3, 4, 5, 6}, {}, 3, {1, 2, 3, 4, 5, 6}},
      {"rgba", PNG_FORMAT_RGBA, {1, 2, 3, 0, 4, 5, 6, 200}, {}, 4, {1, 2, 3, 0, 4, 5, 6, 200}},
      {"grey", PNG_FORMAT_GRAY, {10, 250}, {}, 3, {10, 10, 10, 250, 250, 250}},
      {"grey+alpha", PNG_FORMAT_GA, {10, 0, 250, 128}, {}, 4, {10, 10, 10, 0, 250, 250, 250, 128}},
      {"palette",
       PNG_FORMAT_RGB_COLORMAP,
       {1, 0},
       {200, 0, 0, 0, 0, 90},
       4,
       {0, 0, 90, 255, 200, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    const auto png = make_png(2, 1, c.format, c.pixels, c.colormap);
    const DecodedImage d = decode_png(png, 100);
    ASSERT_EQ(d.status, Status::ok) << c.name;
    EXPECT_EQ(d.image.channels, c.channels) << c.name;
    EXPECT_EQ(d.image.pixels, c.expected) << c.name;
  }
}

TEST(PngTest, EncodingRoundTripsAndBigPicturesAreRefusedFromTheHeader) {
  Image rgba{3, 2, 4, {}};
  // 3 x 2 pixels of 4 channels make 24 bytes, and the largest, 230, still fits, so all values
  // differ.
  for (int i = 0; i < 24; ++i) rgba.pixels.push_back(static_cast<std::uint8_t>(i * 10));
  const auto png = encode_png(rgba);
  // The colour type follows the 8-byte signature, chunk length and name (4 + 4), width and height
  // (4 + 4) and bit depth (1), hence offset 25.
  EXPECT_EQ(png[25], 6);  // IHDR colour type: RGBA
  // The limit is inclusive: 3 x 2 = 6 pixels pass at 6 and are refused at 5, where the width is
  // still reported.
  const DecodedImage back = decode_png(png, 6);
  ASSERT_EQ(back.status, Status::ok);
  EXPECT_EQ(back.image.pixels, rgba.pixels);
  EXPECT_EQ(decode_png(png, 5).status, Status::too_large);
  EXPECT_EQ(decode_png(png, 5).width, 3);

  const Image rgb = without_alpha(rgba);
  EXPECT_EQ(rgb.channels, 3);
  EXPECT_EQ(encode_png(rgb)[25], 2);  // RGB
  EXPECT_EQ(decode_image(encode_png(rgb), 100).image.pixels, rgb.pixels);

  auto broken = png;
  // Half a file must be reported as invalid, not returned as a picture with rows missing.
  broken.resize(broken.size() / 2);
  EXPECT_EQ(decode_png(broken, 100).status, Status::invalid);
  EXPECT_EQ(decode_image(std::vector<std::uint8_t>{'G', 'I', 'F', '8'}, 100).status,
            Status::invalid);
}

TEST(DibTest, Writes24BitBottomUpRowsPaddedToFourBytes) {
  const Image picture{2, 2, 4, {255, 0, 0, 9, 0, 255, 0, 9, 0, 0, 255, 9, 1, 2, 3, 9}};
  const auto dib = encode_dib24(picture);
  // Each row has 2 x 3 = 6 bytes, padded to 8; two rows after the 40-byte header make 56.
  ASSERT_EQ(dib.size(), 40u + 2 * 8);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, &dib[at], 4);
    return v;
  };
  EXPECT_EQ(u32(0), 40u);
  EXPECT_EQ(u32(4), 2u);
  EXPECT_EQ(u32(8), 2u);  // positive: bottom row first
  EXPECT_EQ(dib[12], 1);  // planes
  EXPECT_EQ(dib[14], 24);
  EXPECT_EQ(u32(16), 0u);  // BI_RGB
  EXPECT_EQ(u32(20), 16u);
  // The blue pixel 0 0 255 opens the bottom row, so it comes first and is stored as 255 0 0. The
  // alpha value 9 appears nowhere.
  const std::vector<std::uint8_t> rows(dib.begin() + 40, dib.end());
  EXPECT_EQ(rows, (std::vector<std::uint8_t>{255, 0, 0, 3, 2, 1, 0, 0,       // bottom row, BGR
                                             0, 0, 255, 0, 255, 0, 0, 0}));  // top row
  const DecodedImage back = decode_dib(dib, 100);
  ASSERT_EQ(back.status, Status::ok);
  EXPECT_EQ(back.image.channels, 3);
  EXPECT_EQ(back.image.pixels, without_alpha(picture).pixels);
}

// Builds only the header, with unset fields zero; masks, palette and pixels are appended by the
// caller. A negative height keeps its bit pattern through the cast and means top row first. The
// header must have at least 36 bytes, because the colour count is written at offset 32.
std::vector<std::uint8_t> dib_header(int header, int width, int height, int bits,
                                     std::uint32_t compression, std::uint32_t colours = 0) {
  std::vector<std::uint8_t> b(static_cast<std::size_t>(header), 0);
  auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };
  put(0, static_cast<std::uint32_t>(header));
  put(4, static_cast<std::uint32_t>(width));
  put(8, static_cast<std::uint32_t>(height));
  b[12] = 1;
  b[14] = static_cast<std::uint8_t>(bits);
  put(16, compression);
  put(32, colours);
  return b;
}

void append(std::vector<std::uint8_t>& b, std::initializer_list<std::uint8_t> bytes) {
  b.insert(b.end(), bytes);
}

TEST(DibTest, ReadsTheLayoutsOfTheWindowsClipboard) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> dib;
    int channels;
    std::vector<std::uint8_t> expected;  // 2 x 1 picture
  };
  std::vector<Case> cases;
  {  // 32-bit BI_RGB: the fourth byte is not alpha
    auto b = dib_header(40, 2, 1, 32, 0);
    append(b, {3, 2, 1, 0, 6, 5, 4, 77});
    cases.push_back({"32-bit", b, 3, {1, 2, 3, 4, 5, 6}});
  }
  {  // 32-bit bit fields with an alpha mask (a V5 header): RGBA
    auto b = dib_header(124, 2, -1, 32, 3);
    const std::uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
    // A 124-byte header holds the masks inside itself at offset 40, so the pixels follow it
    // directly. Bytes 3 2 1 128 read as 0x80010203, and the masks pick red 1, green 2, blue 3,
    // alpha 128.
    std::memcpy(&b[40], masks, 16);
    append(b, {3, 2, 1, 128, 6, 5, 4, 255});
    cases.push_back({"32-bit alpha", b, 4, {1, 2, 3, 128, 4, 5, 6, 255}});
  }
  {  // 24-bit, top-down, row padded
    auto b = dib_header(40, 2, -1, 24, 0);
    append(b, {3, 2, 1, 6, 5, 4, 0, 0});
    cases.push_back({"24-bit", b, 3, {1, 2, 3, 4, 5, 6}});
  }
  {  // 16-bit 5-5-5
    auto b = dib_header(40, 2, 1, 16, 0);
    // Read low byte first these are 0x7C00 and 0x001F: red and blue at their five-bit maximum of
    // 31, which must widen to 255, not 248.
    append(b, {0x00, 0x7C, 0x1F, 0x00});  // red, blue
    cases.push_back({"16-bit", b, 3, {255, 0, 0, 0, 0, 255}});
  }
  {  // 8-bit palette of colours: a palette picture keeps alpha
    auto b = dib_header(40, 2, 1, 8, 0, 2);
    // Palette entries are blue, green, red and an unused byte, so 0 0 200 0 is red 200.
    append(b, {0, 0, 200, 0, 90, 0, 0, 0});  // red-ish, blue-ish
    append(b, {1, 0, 0, 0});
    cases.push_back({"8-bit palette", b, 4, {0, 0, 90, 255, 200, 0, 0, 255}});
  }
  {  // 1-bit black and white ramp: a grey picture
    // A colour count of 0 means the full palette for the depth, here two entries.
    auto b = dib_header(40, 2, 1, 1, 0);
    append(b, {0, 0, 0, 0, 255, 255, 255, 0});
    // The leftmost pixel is the highest bit: 0x40 is 01000000, so the first pixel takes entry 0
    // and the second entry 1.
    append(b, {0x40, 0, 0, 0});  // pixel 0 = 0, pixel 1 = 1
    cases.push_back({"1-bit", b, 3, {0, 0, 0, 255, 255, 255}});
  }
  for (const Case& c : cases) {
    const DecodedImage d = decode_dib(c.dib, 100);
    ASSERT_EQ(d.status, Status::ok) << c.name;
    EXPECT_EQ(d.image.channels, c.channels) << c.name;
    EXPECT_EQ(d.image.pixels, c.expected) << c.name;
  }
}

TEST(DibTest, RefusesDamagedAndOversizedBitmaps) {
  auto truncated = dib_header(40, 100, 100, 24, 0);
  // A row takes 300 bytes, so the picture needs 30,000, but only 60 remain after the header.
  truncated.resize(100);
  EXPECT_EQ(decode_dib(truncated, 1'000'000).status, Status::invalid);
  // 8000 x 6000 is 48 million pixels, over the limit of 40 million. The answer is too_large and
  // not invalid, so the limit must be tested before the data length.
  const auto huge = dib_header(40, 8000, 6000, 24, 0);  // no pixels needed to refuse it
  const DecodedImage d = decode_dib(huge, 40'000'000);
  EXPECT_EQ(d.status, Status::too_large);
  EXPECT_EQ(d.width, 8000);
  EXPECT_EQ(d.height, 6000);
  EXPECT_EQ(decode_dib(dib_header(40, 2, 1, 8, 1), 100).status, Status::invalid);  // RLE8
  // Eight bytes cannot hold the header, so the length has to be checked before its fields are
  // read.
  EXPECT_EQ(decode_dib(std::vector<std::uint8_t>(8, 0), 100).status, Status::invalid);
}

}  // namespace
}  // namespace tqr::desktop
