/*
 * Converts clipboard pictures between encoded bytes and top-down 8-bit RGB or RGBA pixels. Each
 * decoder reads the header, records the dimensions, checks the pixel limit and only then allocates
 * and fills the pixels; the status stays invalid until a picture is complete. decode_image picks a
 * decoder from the leading bytes, and decode_bmp hands its body to decode_dib. The PNG code splits
 * each job in two: an outer function owns the libpng structures and a steps function holds the
 * setjmp point, so cleanup runs on success and on a libpng error alike.
 */
#include "desktop/image.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <stdexcept>

namespace tqr::desktop {

namespace {

using Status = DecodedImage::Status;

// The product is taken in 64 bits: two sides of up to 2^31 - 1 stay below 2^62, so it cannot wrap
// past the limit.
bool over_limit(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  return width * height > max_pixels;
}

// ---- PNG ------------------------------------------------------------------

// libpng reports errors with longjmp. Everything the decoding steps change
// lives in this context, outside the frame that calls setjmp, so nothing is
// left in an unknown state when an error jumps back.
struct PngReadContext {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  std::uint64_t max_pixels = 0;
  DecodedImage* out = nullptr;
  // Pointers to the start of each row in out->image.pixels, which must not be resized while libpng
  // uses them.
  std::vector<png_bytep> rows;
};

// Feeds libpng from the span. The offset never passes the end, so the subtraction cannot wrap, and
// png_error jumps away instead of returning to the copy.
void read_from_memory(png_structp png, png_bytep target, png_size_t count) {
  auto* c = static_cast<PngReadContext*>(png_get_io_ptr(png));
  if (count > c->bytes.size() - c->offset) png_error(png, "truncated PNG");
  std::memcpy(target, c->bytes.data() + c->offset, count);
  c->offset += count;
}

void ignore_warning(png_structp, png_const_charp) {}

// Returns true once the status is settled, which includes too_large, and false when decode_png has
// to discard the result.
bool read_png_steps(PngReadContext& c) {
  // The first pass gets 0 and goes on; a later libpng error comes back here with a nonzero value.
  // It has to precede the calls that can fail.
  if (setjmp(png_jmpbuf(c.png))) return false;
  png_set_read_fn(c.png, &c, read_from_memory);
  png_read_info(c.png, c.info);
  const png_uint_32 width = png_get_image_width(c.png, c.info);
  const png_uint_32 height = png_get_image_height(c.png, c.info);
  const int depth = png_get_bit_depth(c.png, c.info);
  const int type = png_get_color_type(c.png, c.info);
  // Stored before the limit check, so that a refused picture still reports its size.
  c.out->width = static_cast<int>(width);
  c.out->height = static_cast<int>(height);
  if (over_limit(width, height, c.max_pixels)) {
    c.out->status = Status::too_large;
    return true;
  }
  // Fixes the channel count expected after the conversions below. RGB and grey pictures with a
  // transparent colour are left out, so they end as plain RGB.
  const bool keep_alpha = type == PNG_COLOR_TYPE_RGBA || type == PNG_COLOR_TYPE_GRAY_ALPHA ||
                          type == PNG_COLOR_TYPE_PALETTE;
  if (depth == 16) png_set_strip_16(c.png);
  if (type == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(c.png);
    if (png_get_valid(c.png, c.info, PNG_INFO_tRNS)) {
      png_set_tRNS_to_alpha(c.png);
    } else {
      // A palette without transparency gets an opaque alpha byte, so palette pictures have four
      // channels either way.
      png_set_add_alpha(c.png, 0xFF, PNG_FILLER_AFTER);
    }
  } else if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    // Widens the samples to the full range: a 4-bit 15 becomes 255.
    if (depth < 8) png_set_expand_gray_1_2_4_to_8(c.png);
    png_set_gray_to_rgb(c.png);
  }
  png_set_interlace_handling(c.png);
  // Applies the conversions requested above to the info structure; the channel count and row size
  // read next describe the output, not the file.
  png_read_update_info(c.png, c.info);
  const int channels = png_get_channels(c.png, c.info);
  const std::size_t row_bytes = png_get_rowbytes(c.png, c.info);
  // The row pointers and the buffer are laid out from these figures, so any other layout is
  // rejected before libpng writes a row.
  if (channels != (keep_alpha ? 4 : 3) || row_bytes != std::size_t{width} * channels) {
    return false;
  }
  Image& image = c.out->image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.channels = channels;
  image.pixels.resize(row_bytes * height);
  c.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) c.rows[y] = image.pixels.data() + row_bytes * y;
  png_read_image(c.png, c.rows.data());
  // Reads the chunks after the pixels; an error raised here still rejects the whole picture,
  // because the status is not yet ok.
  png_read_end(c.png, nullptr);
  c.out->status = Status::ok;
  return true;
}

struct PngWriteContext {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const Image* image = nullptr;
  int level = 6;
  std::vector<std::uint8_t>* out = nullptr;
  std::vector<png_bytep> rows;
};

void write_to_memory(png_structp png, png_bytep data, png_size_t count) {
  auto* c = static_cast<PngWriteContext*>(png_get_io_ptr(png));
  c->out->insert(c->out->end(), data, data + count);
}

// With a null flush callback libpng would use its own, which treats the io pointer as a FILE.
void flush_nothing(png_structp) {}

// Expects c.rows to be filled already. What was appended to the output before an error stays
// there, and encode_png throws instead of returning it.
bool write_png_steps(PngWriteContext& c) {
  if (setjmp(png_jmpbuf(c.png))) return false;
  const Image& image = *c.image;
  png_set_write_fn(c.png, &c, write_to_memory, flush_nothing);
  png_set_compression_level(c.png, c.level);
  png_set_IHDR(c.png, c.info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8,
               image.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(c.png, c.info);
  png_write_image(c.png, c.rows.data());
  png_write_end(c.png, nullptr);
  return true;
}

// ---- DIB ------------------------------------------------------------------

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  // Assembles the value byte by byte, so it is little-endian on any host and needs no alignment.
  // Callers check the range first.
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Writes the low byte first: 40 becomes 28 00 00 00 in hex.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// One colour channel described by a bit mask, widened to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;

  // For mask 0x03E0 the shift is 5 and max is 31. A zero mask returns early, since the search for
  // its lowest set bit would never end.
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (!mask) return;
    while (!((mask >> shift) & 1)) ++shift;
    max = mask >> shift;
  }
  std::uint8_t operator()(std::uint32_t pixel) const {
    if (!mask) return 0;
    // Scales by the channel's own maximum: a 5-bit 16 gives 16 * 255 / 31 = 131, and 31 gives 255.
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
  }
};

constexpr std::uint32_t BI_RGB_CODE = 0;
constexpr std::uint32_t BI_BITFIELDS_CODE = 3;
constexpr std::uint32_t BI_ALPHABITFIELDS_CODE = 6;

}  // namespace

DecodedImage decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  DecodedImage result;
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return result;
  PngReadContext c;
  c.bytes = bytes;
  c.max_pixels = max_pixels;
  c.out = &result;
  c.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ignore_warning);
  if (!c.png) return result;
  c.info = png_create_info_struct(c.png);
  // On failure the partly filled pixels are dropped, while any width and height already read
  // remain in the result.
  if (c.info && !read_png_steps(c)) {
    result.status = Status::invalid;
    result.image = {};
  }
  // Reached on success, refusal and error alike once the read structure exists; the info pointer
  // is passed only if it was created.
  png_destroy_read_struct(&c.png, c.info ? &c.info : nullptr, nullptr);
  return result;
}

std::vector<std::uint8_t> encode_png(const Image& image, int level) {
  std::vector<std::uint8_t> out;
  PngWriteContext c;
  c.image = &image;
  c.level = level;
  c.out = &out;
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * image.channels;
  for (int y = 0; y < image.height; ++y) {
    // libpng's signature wants mutable rows, though writing does not change them.
    c.rows.push_back(const_cast<png_bytep>(image.pixels.data() + row_bytes * y));
  }
  c.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ignore_warning);
  if (!c.png) throw std::bad_alloc();
  c.info = png_create_info_struct(c.png);
  const bool ok = c.info && write_png_steps(c);
  // The structures are freed before the throw below, so a failed encoding does not leak them.
  png_destroy_write_struct(&c.png, c.info ? &c.info : nullptr);
  if (!ok) throw std::runtime_error("PNG encoding failed");
  return out;
}

DecodedImage decode_dib(std::span<const std::uint8_t> b, std::uint64_t max_pixels) {
  DecodedImage result;
  // Twelve bytes is the smallest header accepted, which also covers the fields read in the core
  // header branch.
  if (b.size() < 12) return result;
  const std::uint32_t header = u32(b, 0);
  // Kept in 64 bits so that negating the lowest 32-bit height gives 2147483648, which the range
  // check then refuses, instead of overflowing.
  std::int64_t width = 0;
  std::int64_t height = 0;
  int bits = 0;
  std::uint32_t compression = BI_RGB_CODE;
  std::uint32_t colours_used = 0;
  std::size_t palette_entry = 4;
  std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha
  // Moves past the header, any separate masks and the palette until it points at the first stored
  // row.
  std::size_t offset = header;
  // This header has unsigned 16-bit dimensions and three-byte palette entries, so its rows are
  // always bottom-up.
  if (header == 12) {  // BITMAPCOREHEADER
    width = u16(b, 4);
    height = u16(b, 6);
    bits = u16(b, 10);
    palette_entry = 3;
  } else if (header >= 40 && header <= b.size()) {
    width = static_cast<std::int32_t>(u32(b, 4));
    height = static_cast<std::int32_t>(u32(b, 8));
    bits = u16(b, 14);
    compression = u32(b, 16);
    colours_used = u32(b, 32);
    if (compression == BI_BITFIELDS_CODE || compression == BI_ALPHABITFIELDS_CODE) {
      const std::size_t count = compression == BI_ALPHABITFIELDS_CODE ? 4 : 3;
      // The masks sit right after the first 40 bytes: in a bare
      // BITMAPINFOHEADER they follow it, later headers hold them there.
      if (header == 40) offset += count * 4;
      // A 40-byte header may end the data exactly, so the masks need a range check of their own.
      if (40 + count * 4 > b.size()) return result;
      for (std::size_t i = 0; i < count; ++i) masks[i] = u32(b, 40 + 4 * i);
      // Headers of this size hold an alpha mask at byte 52 even when the compression code
      // announces three masks.
      if (header >= 56) masks[3] = u32(b, 52);
    }
  } else {
    return result;
  }
  const bool top_down = height < 0;
  height = top_down ? -height : height;
  if (width <= 0 || height <= 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return result;
  result.width = static_cast<int>(width);
  result.height = static_cast<int>(height);
  if (over_limit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                 max_pixels)) {
    result.status = Status::too_large;
    return result;
  }
  const bool bitfields = compression == BI_BITFIELDS_CODE || compression == BI_ALPHABITFIELDS_CODE;
  // Run-length and embedded formats stop here; bit fields are accepted only for pixels of 16 or 32
  // bits.
  if (!(compression == BI_RGB_CODE || (bitfields && (bits == 16 || bits == 32)))) return result;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return result;
  }

  std::vector<std::array<std::uint8_t, 3>> palette;  // red, green, blue
  if (bits <= 8) {
    // Limited to what an index can reach: 300 declared colours at 8 bits load only 256.
    const std::size_t count =
        colours_used ? std::min<std::size_t>(colours_used, 1u << bits) : std::size_t{1} << bits;
    if (offset + count * palette_entry > b.size()) return result;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = offset + i * palette_entry;
      palette.push_back({b[at + 2], b[at + 1], b[at]});
    }
    // Skips every declared entry, including those not loaded. In the case of 300 colours the rows
    // start after all 300.
    offset += (colours_used ? colours_used : (1u << bits)) * palette_entry;
  }
  if (!bitfields) {
    if (bits == 16) masks = {0x7C00, 0x03E0, 0x001F, 0};
    if (bits == 32) masks = {0xFF0000, 0x00FF00, 0x0000FF, 0};  // the fourth byte is unused
  }
  // Rows are padded to 32-bit units: 5 pixels of 24 bits are 120 bits, giving 151 / 32 = 4 units,
  // or 16 bytes.
  const std::size_t stride = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
  // Dividing the remaining bytes by the stride avoids an overflowing product. The check comes
  // before the pixel buffer is allocated, so a short input cannot demand a large one.
  if (offset > b.size() || (b.size() - offset) / stride < static_cast<std::size_t>(height)) {
    return result;
  }

  // A palette that is an even grey ramp makes a grey picture, any other a
  // palette picture, which keeps an alpha channel (fully opaque).
  bool grey_ramp = !palette.empty() && palette.size() > 1;
  for (std::size_t i = 0; grey_ramp && i < palette.size(); ++i) {
    // Sixteen entries must rise in steps of 17, from 0 to 255; two entries must be black and then
    // white.
    const auto level = static_cast<std::uint8_t>(i * 255 / (palette.size() - 1));
    grey_ramp = palette[i] == std::array<std::uint8_t, 3>{level, level, level};
  }
  const bool alpha = bits <= 8 ? !grey_ramp : masks[3] != 0;
  Image& image = result.image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.channels = alpha ? 4 : 3;
  image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                      image.channels);
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]), opacity(masks[3]);
  for (std::int64_t y = 0; y < height; ++y) {
    // Output rows run top-down, so a bottom-up source is read from its last stored row backwards.
    const std::uint8_t* row = b.data() + offset + stride * (top_down ? y : height - 1 - y);
    std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * width * image.channels;
    for (std::int64_t x = 0; x < width; ++x, out += image.channels) {
      std::uint8_t r, g, bl, a = 0xFF;
      if (bits <= 8) {
        const std::size_t bit = static_cast<std::size_t>(x) * bits;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte 1
        // with shift 8 - 4 - 4 = 0, the low half.
        const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        // A short palette can leave an index without an entry; it takes the first colour, which
        // exists because at least one was loaded.
        const auto& colour = index < palette.size() ? palette[index] : palette.front();
        r = colour[0], g = colour[1], bl = colour[2];
      } else if (bits == 24) {
        bl = row[x * 3], g = row[x * 3 + 1], r = row[x * 3 + 2];
      } else {
        const std::uint32_t pixel = bits == 16
                                        ? u16({row, stride}, static_cast<std::size_t>(x) * 2)
                                        : u32({row, stride}, static_cast<std::size_t>(x) * 4);
        r = red(pixel), g = green(pixel), bl = blue(pixel);
        if (masks[3]) a = opacity(pixel);
      }
      out[0] = r, out[1] = g, out[2] = bl;
      if (alpha) out[3] = a;
    }
  }
  result.status = Status::ok;
  return result;
}

DecodedImage decode_bmp(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  // Checking for 14 bytes first keeps the subspan below within range.
  if (bytes.size() < 14 || bytes[0] != 'B' || bytes[1] != 'M') return {};
  return decode_dib(bytes.subspan(14), max_pixels);
}

// The result stays invalid unless the full decode succeeds. CMYK and YCCK pictures are not
// decoded, as TurboJPEG does not convert them to RGB.
DecodedImage decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  DecodedImage result;
  tjhandle decoder = tjInitDecompress();
  if (!decoder) return result;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decoder, bytes.data(), static_cast<unsigned long>(bytes.size()), &width,
                          &height, &subsampling, &colourspace) == 0 &&
      width > 0 && height > 0) {
    result.width = width;
    result.height = height;
    if (over_limit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                   max_pixels)) {
      result.status = Status::too_large;
    } else if (colourspace != TJCS_CMYK && colourspace != TJCS_YCCK) {
      Image& image = result.image;
      image.width = width;
      image.height = height;
      image.channels = 3;
      image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
      // A pitch of 0 means rows without padding, matching the buffer of width * height * 3 bytes.
      if (tjDecompress2(decoder, bytes.data(), static_cast<unsigned long>(bytes.size()),
                        image.pixels.data(), width, 0, height, TJPF_RGB, 0) == 0) {
        result.status = Status::ok;
      } else {
        image = {};
      }
    }
  }
  tjDestroy(decoder);
  return result;
}

DecodedImage decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  // The PNG test needs all eight signature bytes; input that matches none of the three formats
  // comes back as invalid.
  if (bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0) {
    return decode_png(bytes, max_pixels);
  }
  if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return decode_bmp(bytes, max_pixels);
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return decode_jpeg(bytes, max_pixels);
  }
  return {};
}

Image without_alpha(const Image& image) {
  if (image.channels == 3) return image;
  Image rgb{image.width, image.height, 3, {}};
  rgb.pixels.reserve(static_cast<std::size_t>(image.width) * image.height * 3);
  // Copies three bytes of every four, so a fully transparent pixel keeps its stored colour.
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    rgb.pixels.insert(rgb.pixels.end(), image.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                      image.pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
  }
  return rgb;
}

std::vector<std::uint8_t> encode_dib24(const Image& image) {
  constexpr std::uint32_t PIXELS_PER_METRE_AT_96_DPI = 3780;
  // Rounds the row up to a multiple of 4: 5 pixels take 15 bytes and are stored in 16.
  const std::size_t stride = (static_cast<std::size_t>(image.width) * 3 + 3) / 4 * 4;
  std::vector<std::uint8_t> dib;
  dib.reserve(40 + stride * image.height);
  put32(dib, 40);
  put32(dib, static_cast<std::uint32_t>(image.width));
  put32(dib, static_cast<std::uint32_t>(image.height));  // positive: rows bottom-up
  put16(dib, 1);
  put16(dib, 24);
  put32(dib, BI_RGB_CODE);
  put32(dib, static_cast<std::uint32_t>(stride * image.height));
  put32(dib, PIXELS_PER_METRE_AT_96_DPI);
  put32(dib, PIXELS_PER_METRE_AT_96_DPI);
  put32(dib, 0);
  put32(dib, 0);
  for (int y = image.height - 1; y >= 0; --y) {
    // Steps by the image's own channel count, so RGBA input works without a prior call to
    // without_alpha.
    const std::uint8_t* row =
        image.pixels.data() + static_cast<std::size_t>(y) * image.width * image.channels;
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * image.channels;
      dib.insert(dib.end(), {p[2], p[1], p[0]});
    }
    // Fills the row up to the stride with zeros: one byte for a width of 5, none for a width of 4.
    dib.resize(dib.size() + (stride - static_cast<std::size_t>(image.width) * 3), 0);
  }
  return dib;
}

}  // namespace tqr::desktop
