/*
 * Turns JPEG bytes into BGRX pictures whose pixel buffers circulate. A decode reads the header,
 * checks the size against the limit, takes a buffer from the pool and decompresses into it; the
 * picture's deleter hands the buffer back. The spare list sits behind a mutex because that release
 * may come from another thread than the decode.
 */
#include "viewer/frame.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "viewer/session_errors.h"

namespace tqr::viewer {

// Buffers of released pictures, waiting for the next picture of their size.
struct FramePool::Spares {
  static constexpr std::size_t KEEP = 3;
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> spare;
  std::size_t allocated = 0;

  // Only an exact byte count matches, so 1920x1080 and 1080x1920 (8294400 bytes each) can share a
  // buffer. A reused buffer still holds the old picture; a new one is allocated outside the lock,
  // so a release elsewhere need not wait for it.
  std::vector<std::uint8_t> take(std::size_t bytes) {
    {
      std::lock_guard lock(mutex);
      for (auto it = spare.begin(); it != spare.end(); ++it) {
        if (it->size() != bytes) continue;
        auto buffer = std::move(*it);
        spare.erase(it);
        return buffer;
      }
      ++allocated;
    }
    return std::vector<std::uint8_t>(bytes);
  }
  void give_back(std::vector<std::uint8_t> buffer) {
    std::lock_guard lock(mutex);
    // The buffer returned longest ago goes first, so after a change of size the former size's
    // buffers are pushed out as new ones come back.
    if (spare.size() >= KEEP) spare.erase(spare.begin());
    spare.push_back(std::move(buffer));
  }
};

FramePool::FramePool() : spares_(std::make_shared<Spares>()) {}

std::shared_ptr<ViewerFrame> FramePool::take(int width, int height) {
  auto* frame = new ViewerFrame{width, height, {}};
  frame->pixels = spares_->take(frame->stride() * static_cast<std::size_t>(height));
  // Weak, so a picture may outlive the pool: when lock() finds it gone, the pixels are freed with
  // the frame.
  std::weak_ptr<Spares> pool = spares_;
  return std::shared_ptr<ViewerFrame>(frame, [pool](ViewerFrame* done) {
    if (const auto owner = pool.lock()) owner->give_back(std::move(done->pixels));
    delete done;
  });
}

std::size_t FramePool::buffers_allocated() const {
  std::lock_guard lock(spares_->mutex);
  return spares_->allocated;
}

JpegDecoder::JpegDecoder() : handle_(tjInitDecompress()) {}

JpegDecoder::~JpegDecoder() {
  if (handle_) tjDestroy(handle_);
}

std::size_t JpegDecoder::buffers_allocated() const {
  return pool_.buffers_allocated();
}

void JpegDecoder::set_limit(int width, int height) {
  // A width of 9000 becomes 7680 and 0 becomes 1.
  max_width_ = std::clamp(width, 1, MAX_FRAME_WIDTH);
  max_height_ = std::clamp(height, 1, MAX_FRAME_HEIGHT);
}

void JpegDecoder::reset_handle() {
  if (handle_) tjDestroy(handle_);
  handle_ = tjInitDecompress();
}

std::shared_ptr<const ViewerFrame> JpegDecoder::decode(std::span<const std::uint8_t> jpeg) {
  // Tries again when the constructor or an earlier reset got no handle.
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
  // The same row length the pool sized the buffer by: 30720 bytes at the widest, well within the
  // int the call takes.
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  auto frame = pool_.take(width, height);
  // libjpeg-turbo writes 255 into the X byte, so the picture is opaque as it is.
  // A warning counts as a failure: a truncated picture decodes with one, its
  // missing part grey. A refused picture's buffer goes back to the pool.
  if (tjDecompress2(handle_, jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                    frame->pixels.data(), width, static_cast<int>(stride), height, TJPF_BGRX,
                    TJFLAG_FASTDCT) != 0) {
    throw refuse("Remote frame is damaged");
  }
  return frame;
}

std::shared_ptr<const ViewerFrame> decode_jpeg_frame(std::span<const std::uint8_t> jpeg) {
  JpegDecoder decoder;
  return decoder.decode(jpeg);
}

}  // namespace tqr::viewer
