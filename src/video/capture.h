#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/screen.h"
#include "video/jpeg_encoder.h"

// The primary monitor as the host announces and captures it. Every function
// here blocks (a capture with its encoding takes tens of milliseconds): the
// host runs them on its worker threads, never on the event loop.
namespace tqr::video {

// A capture that failed because of the system (no display, GDI refused, the X
// server gone). Streams retry it; any other exception is a fault.
using platform::CaptureSystemError;
using platform::ScreenSize;

// One monitor of the hello message.
struct MonitorRecord {
  int index = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
  bool operator==(const MonitorRecord&) const = default;
};

// Size of the primary monitor in physical pixels: the system's answer, else
// the size of a grab. Throws CaptureSystemError when neither can be had.
ScreenSize desktop_size();

// The primary monitor's rectangle on the virtual desktop in physical pixels:
// the system's answer, else (0, 0) with desktop_size(). Throws
// CaptureSystemError when neither can be had.
platform::MonitorRect primary_monitor();

// The attached monitors, primary first, then by x and y (a stable sort, so
// equal keys keep the system's order), indexed from 0. When the system lists
// none, one primary record at (0, 0) of the desktop size (1920 x 1080 when
// even that cannot be had). An enumeration failure is logged at debug level
// ("Could not enumerate monitors: ...") and the records found are kept.
std::vector<MonitorRecord> list_monitors();

// The ordering and fallback of list_monitors, over records already found.
std::vector<MonitorRecord> order_monitors(const std::vector<platform::MonitorRect>& found,
                                          ScreenSize fallback);

// Draws `pointer` over a band of rows of a BGRX picture `width` pixels wide:
// `band` holds rows [first_row, first_row + rows), `stride` bytes apart. The
// pointer's premultiplied colours go over the pixels by its alpha; what lies
// outside the band or the picture's width is left out.
void draw_pointer(std::uint8_t* band, int width, int first_row, int rows, std::size_t stride,
                  const platform::PointerImage& pointer);

// A picture in NV12, FFmpeg's "nv12" raw video: a plane of width x height
// luma bytes, then (height + 1) / 2 rows of U and V bytes side by side, one
// pair for each 2 x 2 block of pixels ((width + 1) / 2 pairs a row).
std::size_t nv12_bytes(int width, int height);

// Converts rows [first_row, first_row + rows) of a BGRX picture `width` x
// `height` into the NV12 picture at `nv12` (BT.601 colours in the limited
// range, as FFmpeg converts by default): `bgrx` holds those rows, `stride`
// bytes apart. Only their luma rows and chroma rows are written, so
// `first_row` is even and the band ends on an even row or at the bottom.
void bgrx_to_nv12(const std::uint8_t* bgrx, std::size_t stride, int width, int height,
                  int first_row, int rows, std::uint8_t* nv12);

struct JpegFrame {
  std::vector<std::uint8_t> jpeg;  // one complete JPEG file
  int width = 0;                   // the captured picture, before any scaling
  int height = 0;
};

// Captures the primary monitor as JPEG pictures, keeping its capturer (X
// connection, shared memory, buffers) and its encoder from one frame to the
// next. One per stream.
// Not thread-safe: use it from one thread at a time (it may move between
// worker threads from frame to frame).
class JpegCapture {
 public:
  JpegCapture();
  explicit JpegCapture(std::unique_ptr<platform::ScreenCapturer> capturer);

  // Up to 3 attempts, 0.05 s apart; in each, the capturer's first method and,
  // when that fails with a system error, its second. Then the picture is
  // scaled to at most `max_width` (Lanczos) and encoded at `quality`.
  // Throws the last CaptureSystemError after three failed attempts ("Desktop
  // capture failed" when there is none); any other error of the capturer or
  // the encoder goes to the caller at once.
  JpegFrame capture_jpeg(int max_width, int quality);

  // As capture_jpeg, for a stream that already holds the last picture: a grab
  // whose pixels equal those of the last one encoded, at the same width and
  // quality, is neither scaled nor encoded again, and nullopt is returned.
  // The pixels are compared by a fast digest, so an unchanged screen costs a
  // grab and one read of its pixels. A grab that already differs from the
  // last one in a sparse grid of pixels is encoded without a digest, so a
  // moving screen pays almost nothing for the comparison; the price is that
  // the first still grab after motion is encoded once more, as there is no
  // digest of the last moving one to compare it with.
  std::optional<JpegFrame> capture_changed_jpeg(int max_width, int quality);

 private:
  platform::BgraImage grab_with_retries();
  JpegFrame encode(const platform::BgraImage& image, int max_width, int quality);

  std::unique_ptr<platform::ScreenCapturer> capturer_;
  JpegEncoder encoder_;
  // What the last picture encoded was made from: its grid of sampled pixels,
  // its digest when one was taken, and the settings it was encoded at.
  struct Encoded {
    std::vector<std::uint32_t> sample;
    std::optional<std::uint64_t> digest;
    int max_width = 0;
    int quality = 0;
  };
  std::optional<Encoded> last_encoded_;
};

// A 64-bit digest of a grab's pixels (row padding left out), computed at
// memory speed: equal pixels give equal digests, and a change anywhere gives
// another digest but for a 2^-64 chance.
std::uint64_t grab_digest(const platform::BgraImage& image);

// A sparse grid of a grab's pixels (every 16th pixel of every 16th row, and
// the size), read in a few microseconds: two grabs with different samples
// differ, equal samples say nothing.
std::vector<std::uint32_t> grab_sample(const platform::BgraImage& image);

// A one-shot capture (the self-test's): a fresh JpegCapture for one frame.
JpegFrame capture_jpeg(int max_width, int quality);

}  // namespace tqr::video
