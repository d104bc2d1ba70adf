/*
 * Turns JPEG bytes and BMP files into ViewerFrame pictures, checking the size before pixel memory
 * is taken. The JPEG path takes a buffer from a pool, decodes into it and wraps it in a shared
 * pointer whose deleter hands the buffer back when the last holder lets go. The pool has a lock of
 * its own because that release may happen on another thread than decode(). The BMP path uses no
 * pool and allocates the pixels of each picture.
 */
#include "viewer/frame.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "viewer/session_errors.h"

namespace tqr::viewer {

namespace {

// Goes from the highest byte down: 80 07 00 00 gives 0x0780, which is 1920. There is no bounds
// check, so the caller must know that at + width lies within the bytes.
std::uint32_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

// Buffers of released pictures, waiting for the next picture of their size.
struct JpegDecoder::Pool {
  static constexpr std::size_t KEEP = 3;
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> spare;
  std::size_t allocated = 0;

  std::vector<std::uint8_t> take(std::size_t bytes) {
    {
      std::lock_guard lock(mutex);
      for (auto it = spare.begin(); it != spare.end(); ++it) {
        // The size must match exactly, since the buffer becomes the picture's pixels as it is.
        if (it->size() != bytes) continue;
        auto buffer = std::move(*it);
        spare.erase(it);
        return buffer;
      }
      ++allocated;
    }
    // Allocated and zero-filled outside the lock, so a picture released meanwhile on another
    // thread is not held up.
    return std::vector<std::uint8_t>(bytes);
  }
  void give_back(std::vector<std::uint8_t> buffer) {
    std::lock_guard lock(mutex);
    // The oldest spare goes first, so buffers of a former picture size are pushed out after a
    // change of resolution.
    if (spare.size() >= KEEP) spare.erase(spare.begin());
    spare.push_back(std::move(buffer));
  }
};

JpegDecoder::JpegDecoder() : handle_(tjInitDecompress()), pool_(std::make_shared<Pool>()) {}

JpegDecoder::~JpegDecoder() {
  if (handle_) tjDestroy(handle_);
}

std::size_t JpegDecoder::buffers_allocated() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->allocated;
}

void JpegDecoder::set_limit(int width, int height) {
  // The lower bound keeps the limit positive: 0 x 9000 becomes 1 x 4320.
  max_width_ = std::clamp(width, 1, MAX_FRAME_WIDTH);
  max_height_ = std::clamp(height, 1, MAX_FRAME_HEIGHT);
}

void JpegDecoder::reset_handle() {
  if (handle_) tjDestroy(handle_);
  handle_ = tjInitDecompress();
}

std::shared_ptr<const ViewerFrame> JpegDecoder::decode(std::span<const std::uint8_t> jpeg) {
  // The handle is null when creating it failed, in the constructor or after an earlier refusal;
  // each new picture tries again.
  if (!handle_) reset_handle();
  if (!handle_) throw ConnectionError("FormatError", "JPEG decoder unavailable");
  const auto refuse = [this](const char* why) {
    reset_handle();  // whatever the failure left in the handle stays with it
    return ConnectionError("FormatError", why);
  };
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(handle_, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width,
                          &height, &subsampling, &colourspace) != 0 ||
      width <= 0 || height <= 0) {
    throw refuse("Remote frame is not a picture");
  }
  if (width > max_width_ || height > max_height_) {
    throw refuse("Remote frame is larger than the remote screen");
  }
  // A 1920 x 1080 picture has a stride of 7680 and takes 8,294,400 bytes.
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> pixels = pool_->take(stride * static_cast<std::size_t>(height));
  // libjpeg-turbo writes 255 into the X byte, so the picture is opaque as it is.
  // A warning counts as a failure: a truncated picture decodes with one, its
  // missing part grey.
  if (tjDecompress2(handle_, jpeg.data(), static_cast<unsigned long>(jpeg.size()), pixels.data(),
                    width, static_cast<int>(stride), height, TJPF_BGRX, TJFLAG_FASTDCT) != 0) {
    // Returned even on failure, so a series of damaged pictures does not allocate a new buffer
    // each time.
    pool_->give_back(std::move(pixels));
    throw refuse("Remote frame is damaged");
  }
  // A picture may outlive its decoder. The weak pointer does not keep the pool alive for it; once
  // the pool is gone, the pixels are simply freed with the picture.
  std::weak_ptr<Pool> pool = pool_;
  auto* frame = new ViewerFrame{width, height, std::move(pixels)};
  return std::shared_ptr<const ViewerFrame>(frame, [pool](const ViewerFrame* done) {
    if (const auto owner = pool.lock()) {
      // The cast is allowed because the frame was created non-const above, and no holder is left
      // to see its pixels move away.
      owner->give_back(std::move(const_cast<ViewerFrame*>(done)->pixels));
    }
    delete done;
  });
}

std::shared_ptr<const ViewerFrame> decode_jpeg_frame(std::span<const std::uint8_t> jpeg) {
  JpegDecoder decoder;
  return decoder.decode(jpeg);
}

std::shared_ptr<const ViewerFrame> frame_from_bmp(std::span<const std::uint8_t> bmp) {
  const auto refuse = [] { return ConnectionError("FormatError", "Decoded picture is not a BMP"); };
  // 54 bytes cover the file header (14) and the info header (40), so the field reads below stay in
  // range.
  if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') throw refuse();
  const std::uint32_t offset = little_endian(bmp, 10, 4);
  const auto width = static_cast<std::int32_t>(little_endian(bmp, 18, 4));
  const auto raw_height = static_cast<std::int32_t>(little_endian(bmp, 22, 4));
  const std::uint32_t bits = little_endian(bmp, 28, 2);
  const bool bottom_up = raw_height > 0;
  // A negative height means rows stored top-down. It is widened before the sign is turned, as the
  // lowest 32-bit value has no positive counterpart.
  const std::int64_t height = bottom_up ? raw_height : -static_cast<std::int64_t>(raw_height);
  if (width <= 0 || height <= 0 || (bits != 24 && bits != 32)) throw refuse();
  // The host's stream says how large its pictures decode; none may be larger
  // than a JPEG picture may be.
  if (width > MAX_FRAME_WIDTH || height > MAX_FRAME_HEIGHT) {
    throw ConnectionError("FormatError", "Decoded picture is larger than the largest screen");
  }
  const std::size_t bytes_per_pixel = bits / 8;
  // BMP rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 15 bytes, stored as 16.
  const std::size_t row = (static_cast<std::size_t>(width) * bytes_per_pixel + 3) & ~std::size_t{3};
  // The offset is checked first so that the subtraction cannot wrap, and dividing by the row size
  // avoids a product that might overflow.
  if (offset > bmp.size() || (bmp.size() - offset) / row < static_cast<std::size_t>(height)) {
    throw refuse();
  }
  auto frame = std::make_shared<ViewerFrame>();
  frame->width = width;
  frame->height = static_cast<int>(height);
  frame->pixels.resize(frame->stride() * static_cast<std::size_t>(height));
  for (std::int64_t y = 0; y < height; ++y) {
    // With a height of 3 stored bottom-up, output row 0 comes from source row 2.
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
