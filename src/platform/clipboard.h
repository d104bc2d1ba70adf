#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The system clipboard, byte level. The payload rules (trimming, image
// conversion, size limits) live in desktop/clipboard.h.
namespace tqr::platform {

enum class ClipboardImageFormat {
  dib,  // packed device-independent bitmap (BITMAPINFOHEADER or later, then pixels)
  png,  // a PNG file
  bmp,  // a BMP file (14-byte file header, then a packed DIB)
};

struct ClipboardImageData {
  ClipboardImageFormat format = ClipboardImageFormat::png;
  std::vector<std::uint8_t> bytes;
};

// Thread rule: every method may be called from any thread, also at the same
// time; the X11 implementation runs all clipboard traffic on its own thread and
// connection and waits for it. Failures are reported as nullopt or false.
class SystemClipboard {
 public:
  // Windows: the Win32 clipboard. X11: a clipboard owner on its own thread and
  // connection to the display named by DISPLAY. Elsewhere nothing is read and
  // nothing is written.
  static std::unique_ptr<SystemClipboard> create();
  virtual ~SystemClipboard() = default;

  // A number that changes whenever the clipboard's contents change. Never opens
  // the clipboard. 0 when the system has no clipboard.
  virtual std::uint32_t sequence() = 0;
  // The clipboard's text as UTF-8, not limited in length; nullopt when there is
  // no text or the clipboard cannot be read.
  virtual std::optional<std::string> get_text() = 0;
  // Puts UTF-8 text on the clipboard (the caller has cut it to length).
  virtual bool set_text(std::string_view utf8) = 0;
  // Whether an image can be had, without reading it.
  virtual bool has_image() = 0;
  // The clipboard's image in the system's own form, nullopt when there is none.
  virtual std::optional<ClipboardImageData> get_image() = 0;
  // The form that set_image takes: dib on Windows, png on X11.
  virtual ClipboardImageFormat image_format_for_set() const = 0;
  // Puts an image, already encoded in image_format_for_set(), on the clipboard.
  virtual bool set_image(const std::vector<std::uint8_t>& bytes) = 0;
};

}  // namespace tqr::platform
