#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The viewer's H.264 decoder: FFmpeg's libavcodec in the viewer's own process,
// on a thread of its own, handing each picture to the window as soon as its
// access unit is decoded.
namespace tqr::video {

// The local video decoder failed while the network may be healthy: the viewer
// reconnects asking for JPEG instead of treating it as a lost connection.
class H264DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest decoded picture, counted at 3 bytes a pixel: the host's stream
// says how large its pictures are, and libavcodec refuses larger ones before
// it allocates them.
inline constexpr std::size_t MAX_DECODED_FRAME_BYTES = 64u * 1024 * 1024;
inline constexpr std::int64_t MAX_DECODED_PIXELS = MAX_DECODED_FRAME_BYTES / 3;
// Access units that may wait for the decoder once pictures flow, and before.
inline constexpr std::size_t STEADY_QUEUE = 4;
inline constexpr std::size_t STARTUP_QUEUE = 64;
inline constexpr double FRAME_TIMEOUT_SECONDS = 15.0;
// Decoding errors reported, without a pause of INPUT_GAP_SECONDS, for this
// long fail the decoder as no picture does.
inline constexpr double DECODE_ERROR_SECONDS = 5.0;
// A pause in input longer than this starts a new input period.
inline constexpr double INPUT_GAP_SECONDS = 2.0;
inline constexpr std::size_t ERROR_TAIL_LINES = 12;

// A picture just decoded, valid during the callback that receives it.
class DecodedPicture {
 public:
  virtual ~DecodedPicture() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Writes the picture as rows top-down, `stride` bytes apart, 4 bytes a pixel
  // in the order blue, green, red, 255. Throws H264DecodeError when its pixel
  // format cannot be converted.
  virtual void write_bgrx(std::uint8_t* out, std::size_t stride) const = 0;
};

// libavcodec's H.264 decoder for one stream, used from one thread at a time.
// No picture is held back for reordering: a unit's picture comes out of the
// call that decodes it.
class H264PictureDecoder {
 public:
  using PictureSink = std::function<void(const DecodedPicture&)>;
  // Receives each error libavcodec reports for this stream, one line each.
  using ErrorSink = std::function<void(const std::string&)>;

  // Pictures of more than `max_pixels` are refused before any memory is taken
  // for them. `threads` decode the slices of a picture, 0 for one per
  // processor. Throws H264DecodeError("Could not start the H.264 decoder: ...").
  explicit H264PictureDecoder(ErrorSink errors, std::int64_t max_pixels = MAX_DECODED_PIXELS,
                              int threads = 0);
  ~H264PictureDecoder();
  H264PictureDecoder(const H264PictureDecoder&) = delete;
  H264PictureDecoder& operator=(const H264PictureDecoder&) = delete;

  // Decodes one access unit (Annex-B, start codes included) and passes each
  // picture it completes to `pictures`. Damaged input is reported to the error
  // sink, never thrown.
  void decode(std::span<const std::uint8_t> access_unit, const PictureSink& pictures);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Thread rule: start, feed and check_health are called from one thread (the
// viewer's receive thread); close may be called from any thread, also from the
// callback, and more than once. The callback runs on the decoder's thread
// "TQRViewerDecode" and must not block for long.
class H264ViewerDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  using FrameCallback = H264PictureDecoder::PictureSink;

  // `now` stands in for the monotonic clock in tests of the time rules.
  explicit H264ViewerDecoder(FrameCallback callback,
                             std::function<Clock::time_point()> now = &Clock::now);
  ~H264ViewerDecoder();  // closes
  H264ViewerDecoder(const H264ViewerDecoder&) = delete;
  H264ViewerDecoder& operator=(const H264ViewerDecoder&) = delete;

  // True when libavcodec can be loaded and has its H.264 decoder (loads it
  // where it is a shared library: see start).
  static bool available();

  // Opens the decoder, loading libavcodec first where it is a shared library,
  // and starts its thread "TQRViewerDecode". Throws H264DecodeError, also
  // when libavcodec cannot be loaded.
  void start();

  // Queues one access unit for the decoder; never waits: once pictures flow at
  // most 4 wait (64 before); a backlog is thrown away and decoding resumes at
  // the next key unit. Throws H264DecodeError when the decoder has failed or
  // has shown no picture for 15 s of continuous input, or has reported
  // decoding errors for 5 s without a pause. Does nothing after close.
  void feed(std::span<const std::uint8_t> access_unit);

  // Throws H264DecodeError when the decoder's thread found a failure; does
  // nothing once closing.
  void check_health();

  // Stops the decoder and gives its thread 0.5 s to end (a unit being decoded
  // is finished first). Idempotent.
  void close();

  // Access units waiting for the decoder (for tests and the viewer's statistics).
  std::size_t pending() const;

  struct State;

 private:
  [[noreturn]] void raise_failure(const std::string& message);

  std::shared_ptr<State> state_;
};

}  // namespace tqr::video
