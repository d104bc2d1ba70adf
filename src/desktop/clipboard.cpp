/*
 * Carries clipboard text and pictures between the system clipboard and bounded wire payloads. Text
 * is cut by character count first, and an outgoing payload then also by its encoded size. Pictures
 * are decoded to pixels in both directions, so limits apply to real dimensions and the digest
 * describes colours, not file bytes. The plain image calls wrap the picture calls and drop the
 * digest.
 */
#include "desktop/clipboard.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/secure_random.h"
#include "app/text.h"
#include "desktop/image.h"
#include "protocol/session_messages.h"

namespace tqr::desktop {

std::string clipboard_payload(std::string_view text) {
  std::string kept = app::cut_code_points(text, MAX_CLIPBOARD_CHARS);
  // With 16384 characters of 6 escaped bytes each, the text alone takes 98304 bytes. The cuts go
  // to 12288 characters (73728 bytes) and then 9216 (55296 bytes), which fits 65536. Integer
  // division turns a count of 1 into 0, so the loop ends.
  while (!kept.empty()) {
    std::string payload = protocol::clipboard_text_payload(kept);
    if (payload.size() <= MAX_CLIPBOARD_PAYLOAD) return payload;
    // Escapes make a character up to 12 bytes long, so the byte size is
    // measured again after every cut.
    kept = app::cut_code_points(kept, app::code_point_count(kept) * 3 / 4);
  }
  return protocol::clipboard_text_payload("");
}

std::string received_clipboard_text(const protocol::ClipboardText& message) {
  return app::cut_code_points(message.text, MAX_CLIPBOARD_CHARS);
}

std::string picture_digest(const Image& image) {
  const auto digest = [&](const Image& rgb) {
    return fmt::format("{}x{}:{}", rgb.width, rgb.height,
                       app::sha256_hex(rgb.pixels.data(), rgb.pixels.size()));
  };
  // A three-channel picture is hashed in place, without a copy.
  return image.channels == 3 ? digest(image) : digest(without_alpha(image));
}

bool Clipboard::clipboard_set(std::string_view text) {
  return system_.set_text(app::cut_code_points(text, MAX_CLIPBOARD_CHARS));
}

std::optional<std::vector<std::uint8_t>> Clipboard::clipboard_image_get() {
  auto picture = clipboard_picture_get();
  if (!picture) return std::nullopt;
  return std::move(picture->png);
}

bool Clipboard::clipboard_image_set(std::span<const std::uint8_t> bytes) {
  return clipboard_picture_set(bytes).has_value();
}

std::optional<Clipboard::Picture> Clipboard::clipboard_picture_get() {
  if (!system_.has_image()) return std::nullopt;
  const auto data = system_.get_image();
  if (!data) return std::nullopt;
  // Starts out as invalid, so a format that matches no case ends as nullopt.
  DecodedImage decoded;
  switch (data->format) {
    case platform::ClipboardImageFormat::dib:
      decoded = decode_dib(data->bytes, MAX_CLIPBOARD_PIXELS);
      break;
    case platform::ClipboardImageFormat::png:
      decoded = decode_png(data->bytes, MAX_CLIPBOARD_PIXELS);
      break;
    case platform::ClipboardImageFormat::bmp:
      decoded = decode_bmp(data->bytes, MAX_CLIPBOARD_PIXELS);
      break;
  }
  if (decoded.status == DecodedImage::Status::too_large) {
    spdlog::info("Clipboard image too large to sync: {}x{}", decoded.width, decoded.height);
    return std::nullopt;
  }
  if (decoded.status != DecodedImage::Status::ok) return std::nullopt;
  std::vector<std::uint8_t> png = encode_png(decoded.image, 6);
  if (png.size() > MAX_CLIPBOARD_IMAGE) {
    spdlog::info("Clipboard image exceeds the wire limit: {} bytes", png.size());
    return std::nullopt;
  }
  return Picture{std::move(png), picture_digest(decoded.image)};
}

std::optional<std::string> Clipboard::clipboard_picture_set(std::span<const std::uint8_t> bytes) {
  // Decoding and encoding come first, so the clipboard is held only for the copy.
  const DecodedImage decoded = decode_image(bytes, MAX_CLIPBOARD_PIXELS);
  if (decoded.status != DecodedImage::Status::ok) return std::nullopt;
  const Image rgb = without_alpha(decoded.image);
  // The platform names the format it takes; the bitmap form is the fallback for any answer but
  // PNG.
  const bool stored = system_.image_format_for_set() == platform::ClipboardImageFormat::png
                          ? system_.set_image(encode_png(rgb, 6))
                          : system_.set_image(encode_dib24(rgb));
  if (!stored) return std::nullopt;
  // Hashes the stored pixels, so clipboard_picture_get yields the same digest if the clipboard
  // returns these colours unchanged.
  return picture_digest(rgb);
}

}  // namespace tqr::desktop
