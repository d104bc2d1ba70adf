// What the viewer reads of its H.264 decoder's output: BMP files one after
// another, each cut from the stream by its 6-byte head, then read into a
// picture for the window. The decoder is FFmpeg fed with the host's stream, so
// the sizes in these files are the host's to choose.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "video/viewer_decoder.h"
#include "viewer/frame.h"
#include "viewer/session_errors.h"

using namespace tqr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> stream(data, size);
  while (stream.size() >= video::BMP_HEAD_BYTES) {
    std::uint32_t bytes = 0;
    try {
      bytes = video::bmp_file_bytes(stream.first<video::BMP_HEAD_BYTES>());
    } catch (const video::H264DecodeError&) {
      return 0;  // the decoder fails; nothing more is read
    }
    FUZZ_CHECK(bytes >= video::BMP_HEAD_BYTES && bytes <= video::MAX_DECODED_FRAME_BYTES);
    if (bytes > stream.size()) return 0;  // the output ended inside a file
    const auto file = stream.first(bytes);
    stream = stream.subspan(bytes);
    try {
      const auto frame = viewer::frame_from_bmp(file);
      // Never larger than the largest screen, and every pixel came from the file.
      FUZZ_CHECK(frame->width > 0 && frame->width <= viewer::MAX_FRAME_WIDTH);
      FUZZ_CHECK(frame->height > 0 && frame->height <= viewer::MAX_FRAME_HEIGHT);
      FUZZ_CHECK(frame->pixels.size() == frame->stride() * static_cast<std::size_t>(frame->height));
      FUZZ_CHECK(static_cast<std::size_t>(frame->width) * 3 *
                     static_cast<std::size_t>(frame->height) <=
                 file.size());
      for (std::size_t i = 3; i < frame->pixels.size(); i += 4) FUZZ_CHECK(frame->pixels[i] == 255);
    } catch (const viewer::ConnectionError& e) {
      FUZZ_CHECK(e.kind() == "FormatError");  // this picture is skipped, the next one read
    }
  }
  return 0;
}
