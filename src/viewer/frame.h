#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

// Pictures as the viewer hands them to its window: decoded, ready to paint.
namespace tqr::viewer {

// One decoded picture of the remote desktop: rows top-down, 4 bytes a pixel in
// the order blue, green, red, 255 (a 32-bit 0xffRRGGBB word on little-endian
// machines, Qt's QImage::Format_RGB32 without a copy).
struct ViewerFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
  std::size_t stride() const { return static_cast<std::size_t>(width) * 4; }
};

// The frame callback's contract, for the window that paints:
// - Thread: JPEG pictures arrive on the viewer's supervisor thread "TQRViewer",
//   H.264 pictures on the decoder's output thread "TQRViewerDecode". Both may
//   call at once around a switch between the codecs.
// - Ownership: the frame is shared and immutable; keep the pointer as long as
//   wanted (the window keeps the newest one in a one-image slot under a lock)
//   and never write to it. The hello record is a snapshot of this run's
//   merged hello and auth_ok answer (host name, screen size, codec).
// - It must not block: store the frame and return. Painting, waiting for the
//   window's thread or any lock held for long stalls the receive loop (and
//   with it clipboard, pings and the 20-second silence limit) or the decoder.
using FrameCallback = std::function<void(std::shared_ptr<const ViewerFrame> frame,
                                         std::shared_ptr<const nlohmann::ordered_json> hello)>;

// The largest picture a host may send: 8K UHD, or less when its screens are smaller.
inline constexpr int MAX_FRAME_WIDTH = 7680;
inline constexpr int MAX_FRAME_HEIGHT = 4320;

// Pixel buffers of pictures the window has let go of, each kept for the next
// picture of its size (three at most), so a stream of pictures of one size
// allocates (and zero-fills) nothing after its first few.
// Thread rule: take() on one thread at a time; pictures may be released on any.
class FramePool {
 public:
  FramePool();
  // A picture of `width` x `height` whose pixels the caller writes before
  // handing it on; its buffer comes back here when its last holder lets go.
  std::shared_ptr<ViewerFrame> take(int width, int height);
  // Pixel buffers this pool has allocated so far (the measure of reuse).
  std::size_t buffers_allocated() const;

  struct Spares;

 private:
  std::shared_ptr<Spares> spares_;
};

// JPEG pictures (MSG_FRAME) decoded with TurboJPEG, one decoder per receive
// loop. A picture larger than the limit is refused from its header, before
// any pixel memory is taken; one that decodes only with warnings (a truncated
// one would show grey) is refused like a broken one; and a failure never
// reaches the next picture: the TurboJPEG handle that saw it is replaced
// (libjpeg-turbo 2.1 leaves a handle whose header read failed after the
// start-of-image marker failing every later read). Pixel buffers come from a
// FramePool of its own.
// Thread rule: decode() on one thread at a time; pictures may be released on any.
class JpegDecoder {
 public:
  JpegDecoder();
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // Pictures wider or taller than this (capped at MAX_FRAME_WIDTH x
  // MAX_FRAME_HEIGHT) are refused.
  void set_limit(int width, int height);

  // Throws ConnectionError("FormatError") for bytes that are no JPEG it can
  // decode cleanly or a picture over the limit.
  std::shared_ptr<const ViewerFrame> decode(std::span<const std::uint8_t> jpeg);

  // Pixel buffers this decoder has allocated so far (the measure of reuse).
  std::size_t buffers_allocated() const;

 private:
  void reset_handle();
  void* handle_ = nullptr;
  int max_width_ = MAX_FRAME_WIDTH;
  int max_height_ = MAX_FRAME_HEIGHT;
  FramePool pool_;
};

// One picture with a decoder of its own (tests, measurements).
std::shared_ptr<const ViewerFrame> decode_jpeg_frame(std::span<const std::uint8_t> jpeg);

}  // namespace tqr::viewer
