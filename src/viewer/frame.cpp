#include "viewer/frame.h"

#include <turbojpeg.h>

#include <cstring>

#include "viewer/session_errors.h"

namespace tqr::viewer {

namespace {

// The largest picture a host can describe in a frame; a header claiming more
// is refused before any pixel memory is taken.
constexpr std::uint64_t MAX_FRAME_PIXELS = 16384ULL * 16384ULL;

std::uint32_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

std::shared_ptr<const ViewerFrame> decode_jpeg_frame(std::span<const std::uint8_t> jpeg) {
  // One decompressor per thread: creating one costs more than a small frame's decoding.
  struct Handle {
    tjhandle handle = tjInitDecompress();
    ~Handle() {
      if (handle) tjDestroy(handle);
    }
  };
  thread_local Handle decoder;
  if (!decoder.handle) throw ConnectionError("FormatError", "JPEG decoder unavailable");
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(decoder.handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                          &width, &height, &subsampling, &colourspace) != 0 ||
      width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > MAX_FRAME_PIXELS) {
    throw ConnectionError("FormatError", "Remote frame is not a picture");
  }
  auto frame = std::make_shared<ViewerFrame>();
  frame->width = width;
  frame->height = height;
  frame->pixels.resize(frame->stride() * static_cast<std::size_t>(height));
  if (tjDecompress2(decoder.handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                    frame->pixels.data(), width, static_cast<int>(frame->stride()), height,
                    // libjpeg-turbo writes 255 into the X byte, so the picture is opaque as it is.
                    TJPF_BGRX, TJFLAG_FASTDCT) != 0 &&
      tjGetErrorCode(decoder.handle) == TJERR_FATAL) {
    throw ConnectionError("FormatError", "Remote frame is not a picture");
  }
  return frame;
}

std::shared_ptr<const ViewerFrame> frame_from_bmp(std::span<const std::uint8_t> bmp) {
  const auto refuse = [] { return ConnectionError("FormatError", "Decoded picture is not a BMP"); };
  if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') throw refuse();
  const std::uint32_t offset = little_endian(bmp, 10, 4);
  const auto width = static_cast<std::int32_t>(little_endian(bmp, 18, 4));
  const auto raw_height = static_cast<std::int32_t>(little_endian(bmp, 22, 4));
  const std::uint32_t bits = little_endian(bmp, 28, 2);
  const bool bottom_up = raw_height > 0;
  const std::int64_t height = bottom_up ? raw_height : -static_cast<std::int64_t>(raw_height);
  if (width <= 0 || height <= 0 || (bits != 24 && bits != 32)) throw refuse();
  const std::size_t bytes_per_pixel = bits / 8;
  const std::size_t row = (static_cast<std::size_t>(width) * bytes_per_pixel + 3) & ~std::size_t{3};
  if (offset > bmp.size() || (bmp.size() - offset) / row < static_cast<std::size_t>(height)) {
    throw refuse();
  }
  auto frame = std::make_shared<ViewerFrame>();
  frame->width = width;
  frame->height = static_cast<int>(height);
  frame->pixels.resize(frame->stride() * static_cast<std::size_t>(height));
  for (std::int64_t y = 0; y < height; ++y) {
    const std::size_t source_row = static_cast<std::size_t>(bottom_up ? height - 1 - y : y);
    const std::uint8_t* in = bmp.data() + offset + source_row * row;
    std::uint8_t* out = frame->pixels.data() + static_cast<std::size_t>(y) * frame->stride();
    for (std::int32_t x = 0; x < width; ++x, in += bytes_per_pixel, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = 255;
    }
  }
  return frame;
}

}  // namespace tqr::viewer
