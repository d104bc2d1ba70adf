#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"
#include "protocol/messages.h"
#include "protocol/session_messages.h"

// Clipboard contents as they cross the wire: the text payload of
// MSG_CLIPBOARD, PNG pictures for MSG_CLIPBOARD_IMAGE, and the rules that
// bound both.
namespace tqr::desktop {

struct Image;

// The wire limits MAX_CLIPBOARD_PAYLOAD and MAX_CLIPBOARD_IMAGE are the
// protocol's (protocol/messages.h).
using protocol::MAX_CLIPBOARD_IMAGE;
using protocol::MAX_CLIPBOARD_PAYLOAD;

inline constexpr std::size_t MAX_CLIPBOARD_CHARS = 16384;
inline constexpr std::uint64_t MAX_CLIPBOARD_PIXELS = 40000000;
inline constexpr double CLIPBOARD_POLL_SECONDS = 0.4;

// The MSG_CLIPBOARD payload of a text: {"text":...} compact and pure ASCII
// (every other character as \uXXXX of its UTF-16 units), of at most the first
// 16384 characters, cut further by quarters until it fits 65536 bytes.
std::string clipboard_payload(std::string_view text);

// The text of a received MSG_CLIPBOARD message as it goes on the clipboard: at
// most its first 16384 characters.
std::string received_clipboard_text(const protocol::ClipboardText& message);

// What a clipboard picture shows, however its file was encoded: its size and
// the SHA-256 of its RGB pixels, alpha dropped as the clipboard drops it
// ("<width>x<height>:<hex>"). Files of one picture at other compression levels,
// or with an alpha channel over the same colours, share it, so a picture a
// client sent is recognised when it is read back from the clipboard.
std::string picture_digest(const Image& image);

// The clipboard operations of the host and the viewer over the system's
// clipboard. Failures are nullopt or false, never exceptions (a refused image
// logs why at info level).
// Thread rule: blocking; call from worker threads. Several threads may call at
// once (the system clipboard object serialises what needs it).
class Clipboard {
 public:
  explicit Clipboard(platform::SystemClipboard& system) : system_(system) {}

  // Changes whenever the clipboard's contents change; never opens it.
  std::uint32_t clipboard_sequence() { return system_.sequence(); }
  // The clipboard's text, not limited in length.
  std::optional<std::string> clipboard_get() { return system_.get_text(); }
  // Puts the first 16384 characters of `text` on the clipboard.
  bool clipboard_set(std::string_view text);
  // The clipboard's picture as the MSG_CLIPBOARD_IMAGE payload: at most
  // 40,000,000 pixels, PNG RGBA for RGBA, grey-with-alpha and palette pictures
  // and RGB for the rest, zlib level 6, at most 12,582,912 bytes.
  std::optional<std::vector<std::uint8_t>> clipboard_image_get();
  // Decodes a received picture (PNG, BMP or JPEG) and puts it on the clipboard
  // without alpha. Pictures over 40,000,000 pixels are refused from their
  // header, before their pixels are decoded.
  bool clipboard_image_set(std::span<const std::uint8_t> image);

  // The same two with the picture_digest of what the clipboard holds, for the
  // watchers that must not send a picture back where it came from.
  struct Picture {
    std::vector<std::uint8_t> png;  // the MSG_CLIPBOARD_IMAGE payload
    std::string digest;
  };
  std::optional<Picture> clipboard_picture_get();
  // The digest of the picture put on the clipboard; nullopt when nothing was put.
  std::optional<std::string> clipboard_picture_set(std::span<const std::uint8_t> image);

 private:
  platform::SystemClipboard& system_;
};

}  // namespace tqr::desktop
