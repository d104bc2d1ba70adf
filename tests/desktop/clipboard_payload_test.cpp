/*
 * Checks clipboard text on its way out and back in, and the digest that tells pictures apart. Text
 * goes through clipboard_payload, whose size is held to exact byte counts, and returns through
 * text_of, where characters are counted, so a cut that split a character would show. The digest
 * cases set variants of one RGB picture against it, differing in file, alpha, shape or a single
 * byte.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/text.h"
#include "desktop/clipboard.h"
#include "desktop/image.h"
#include "protocol/message_error.h"

namespace tqr::desktop {
namespace {

// Appends whole pieces, so with one UTF-8 character as the piece, times counts characters, not
// bytes.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A received payload as the receive loop hands it on: read, then cut for the clipboard.
std::string text_of(std::string_view payload) {
  return received_clipboard_text(protocol::read_clipboard_text(
      std::span(reinterpret_cast<const unsigned char*>(payload.data()), payload.size())));
}

TEST(ClipboardPayloadTest, TextIsEscapedToAsciiAndCutToFit) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t payload_bytes;
    std::size_t kept_chars;
  };
  // The wrapper {"text":""} takes 11 bytes, so the payload size is 11 plus the escaped text: 16384
  // + 11 = 16395. When escaping makes the text too long, each further cut keeps three quarters of
  // the characters.
  const Case cases[] = {
      {"abc", "abc", 14, 3},
      {"empty", "", 11, 0},
      {"20000 letters", std::string(20000, 'a'), 16395, 16384},
      // 6 bytes per escaped character: 98,315 bytes, then 12,288 characters
      // (73,739 bytes), then 9,216 characters (55,307 bytes).
      {"16384 e-acute", repeat("\xC3\xA9", 16384), 55307, 9216},
  };
  for (const Case& c : cases) {
    const std::string payload = clipboard_payload(c.text);
    EXPECT_EQ(payload.size(), c.payload_bytes) << c.name;
    EXPECT_EQ(app::code_point_count(text_of(payload)), c.kept_chars) << c.name;
  }
  EXPECT_EQ(clipboard_payload("abc"), R"({"text":"abc"})");
  EXPECT_EQ(clipboard_payload(""), R"({"text":""})");
}

TEST(ClipboardPayloadTest, CharactersBeyondTheBasicPlaneCountOnceAndEscapeAsSurrogates) {
  EXPECT_EQ(clipboard_payload("\xF0\x9F\x98\x80"), R"({"text":"\ud83d\ude00"})");
  // 16384 emoji are 16384 characters of 12 bytes each; each cut keeps whole
  // characters: 16384 -> 12288 -> 9216 -> 6912 -> 5184 (62,220 bytes).
  const std::string payload = clipboard_payload(repeat("\xF0\x9F\x98\x80", 20000));
  EXPECT_EQ(payload.size(), 11u + 5184u * 12u);
  EXPECT_EQ(app::code_point_count(text_of(payload)), 5184u);
  EXPECT_EQ(clipboard_payload("a\"\\\n\x7f"), R"({"text":"a\"\\\n\u007f"})");
}

TEST(ClipboardPayloadTest, ReceivedPayloadsAreReadLeniently) {
  EXPECT_EQ(text_of(R"({"text":"hi"})"), "hi");
  EXPECT_EQ(text_of(R"({})"), "");
  EXPECT_EQ(text_of(R"({"text":null})"), "");
  EXPECT_EQ(text_of(R"({"text":"\u00e9"})"), "\xC3\xA9");
  // The receiving side applies the 16384-character cut itself, whatever length the sender let
  // through.
  const std::string big = R"({"text":")" + std::string(20000, 'z') + R"("})";
  EXPECT_EQ(text_of(big).size(), 16384u);
  // A missing or null text reads as empty, but a non-object, unfinished JSON or invalid UTF-8 must
  // throw.
  EXPECT_THROW(text_of("[1]"), protocol::MessageError);
  EXPECT_THROW(text_of("{"), protocol::MessageError);
  EXPECT_THROW(text_of("{\"text\":\"\xFF\"}"), protocol::MessageError);
}

TEST(PictureDigestTest, NamesThePictureNotTheFileThatCarriedIt) {
  // Stepping by 7 modulo 256 gives 72 different bytes for a 6 x 4 RGB picture, so moved or swapped
  // samples cannot go unnoticed.
  auto picture = [](int width, int height, int channels, std::uint8_t seed) {
    Image image{width, height, channels, {}};
    for (int i = 0; i < width * height * channels; ++i)
      image.pixels.push_back(static_cast<std::uint8_t>(seed + i * 7));
    return image;
  };
  const Image rgb = picture(6, 4, 3, 1);
  Image rgba{6, 4, 4, {}};
  for (std::size_t i = 0; i < rgb.pixels.size(); i += 3) {
    // Alpha runs 0, 3, 6 and so on, so the digests would differ if alpha took part.
    rgba.pixels.insert(rgba.pixels.end(), {rgb.pixels[i], rgb.pixels[i + 1], rgb.pixels[i + 2],
                                           static_cast<std::uint8_t>(i)});
  }
  Image other_shape = rgb;  // the same bytes as 4 x 6
  std::swap(other_shape.width, other_shape.height);
  Image one_pixel_off = rgb;
  one_pixel_off.pixels[5] ^= 1;
  const struct {
    const char* what;
    Image image;
    bool same;
  } cases[] = {
      {"decoded from a PNG at level 0", decode_png(encode_png(rgb, 0), 1000).image, true},
      {"decoded from a PNG at level 9", decode_png(encode_png(rgb, 9), 1000).image, true},
      {"with an alpha channel over the same colours", rgba, true},
      {"the same bytes in another shape", other_shape, false},
      {"one pixel different", one_pixel_off, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(picture_digest(c.image) == picture_digest(rgb), c.same) << c.what;
  }
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(picture_digest(rgb).rfind("6x4:", 0), 0u);
}

}  // namespace
}  // namespace tqr::desktop
