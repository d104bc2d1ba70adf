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

// A JPEG picture (MSG_FRAME), decoded with TurboJPEG. Throws ConnectionError
// ("FormatError") when the bytes are not a JPEG it can decode.
std::shared_ptr<const ViewerFrame> decode_jpeg_frame(std::span<const std::uint8_t> jpeg);

// A 24-bit BMP file from the H.264 decoder. Throws ConnectionError
// ("FormatError") for anything else.
std::shared_ptr<const ViewerFrame> frame_from_bmp(std::span<const std::uint8_t> bmp);

}  // namespace tqr::viewer
