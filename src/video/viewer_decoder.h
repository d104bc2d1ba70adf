#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The viewer's H.264 decoder: an FFmpeg child process that reads the host's
// access units on its standard input and writes every decoded picture as a BMP
// file on its standard output.
namespace tqr::video {

// The local video decoder failed while the network may be healthy: the viewer
// reconnects asking for JPEG instead of treating it as a lost connection.
class H264DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_DECODED_FRAME_BYTES = 64u * 1024 * 1024;
// Access units that may wait for FFmpeg once pictures flow, and before.
inline constexpr std::size_t STEADY_QUEUE = 4;
inline constexpr std::size_t STARTUP_QUEUE = 64;
inline constexpr double FRAME_TIMEOUT_SECONDS = 15.0;
// FFmpeg reporting decoding errors, without a pause of INPUT_GAP_SECONDS, for
// this long fails the decoder as no picture does.
inline constexpr double DECODE_ERROR_SECONDS = 5.0;
// A pause in input longer than this starts a new input period.
inline constexpr double INPUT_GAP_SECONDS = 2.0;
inline constexpr std::size_t ERROR_TAIL_LINES = 12;

// FFmpeg writes its pictures as BMP files one after another, each starting
// with "BM" and its whole size (4 bytes, little-endian).
inline constexpr std::size_t BMP_HEAD_BYTES = 6;
// The whole size of the BMP file whose first BMP_HEAD_BYTES bytes are `head`.
// Throws H264DecodeError("H.264 decoder output lost BMP framing") when they
// start no BMP file, and H264DecodeError("H.264 decoder output exceeded the
// frame limit") for a size below a BMP header's or above MAX_DECODED_FRAME_BYTES.
std::uint32_t bmp_file_bytes(std::span<const std::uint8_t, BMP_HEAD_BYTES> head);

// Thread rule: start, feed and check_health are called from one thread (the
// viewer's receive thread); close may be called from any thread, also from the
// callback, and more than once. The callback runs on the decoder's output
// thread "TQRViewerDecode" and must not block for long.
class H264ViewerDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives each decoded picture as one whole BMP file, its own copy.
  using FrameCallback = std::function<void(std::vector<std::uint8_t> bmp)>;

  // `now` stands in for the monotonic clock in tests of the time rules.
  explicit H264ViewerDecoder(FrameCallback callback,
                             std::function<Clock::time_point()> now = &Clock::now);
  ~H264ViewerDecoder();  // closes
  H264ViewerDecoder(const H264ViewerDecoder&) = delete;
  H264ViewerDecoder& operator=(const H264ViewerDecoder&) = delete;

  // True when an FFmpeg executable is found (the viewer then offers "h264").
  static bool available();

  // Starts FFmpeg and the three threads "TQRViewerDecodeErrors",
  // "TQRViewerDecodeInput", "TQRViewerDecode". Throws H264DecodeError.
  void start();

  // Queues one access unit for FFmpeg with its end marked
  // (video::end_marked_unit), so its picture comes without waiting for the
  // next unit; never waits: once pictures flow at
  // most 4 wait (64 before); a backlog is thrown away and decoding resumes at
  // the next key unit. Throws H264DecodeError when the decoder has failed or
  // has shown no picture for 15 s of continuous input, or has reported
  // decoding errors for 5 s without a pause. Does nothing after close.
  void feed(std::span<const std::uint8_t> access_unit);

  // Throws H264DecodeError when a worker thread found a failure or FFmpeg has
  // exited; does nothing once closing.
  void check_health();

  // Stops FFmpeg (terminate, 2 s grace, then kill) and gives each thread 0.5 s
  // to end. Idempotent.
  void close();

  // Access units waiting for FFmpeg (for tests and the viewer's statistics).
  std::size_t pending() const;

  struct State;

 private:
  [[noreturn]] void raise_failure(const std::string& message);

  std::shared_ptr<State> state_;
};

}  // namespace tqr::video
