/*
 * Tests the framing of messages in a byte stream: a header of one type byte and a four-byte
 * length, followed by the payload. A FrameDecoder is fed pieces of any size, checks each header
 * against what its receiver may accept, and queues complete messages until next() takes them. A
 * refused header stops the decoder for good, while messages completed before it can still be
 * taken. The shared stream mixes empty and non-empty payloads, so pieces can end inside headers,
 * inside payloads and between messages.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"

namespace tqr::protocol {
namespace {

using test::bytes_of;

std::vector<unsigned char> concat(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes messages until next() has none ready. That does not mean the stream has ended: an
// unfinished message may still be waiting in the decoder for more bytes.
std::vector<Message> drain(FrameDecoder& decoder) {
  std::vector<Message> out;
  while (auto m = decoder.next()) out.push_back(std::move(*m));
  return out;
}

TEST(FrameHeader, EncodesTypeAndBigEndianLength) {
  struct Case {
    std::uint8_t type;
    std::uint32_t length;
    std::array<unsigned char, 5> bytes;
  };
  const Case cases[] = {
      {MSG_KEEPALIVE, 0, {0x7F, 0, 0, 0, 0}},
      {MSG_FRAME, 0x01020304, {0x01, 0x01, 0x02, 0x03, 0x04}},
      {MSG_FILE_CHUNK, 262144, {0x41, 0x00, 0x04, 0x00, 0x00}},
      {0xFF, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  // Each row is checked in both directions. For 262144, which is 0x00040000, the most significant
  // byte goes first, giving 00 04 00 00 after the type.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_header(c.type, c.length), c.bytes);
    EXPECT_EQ(decode_header(c.bytes), (FrameHeader{c.type, c.length}));
  }
  EXPECT_EQ(encode_frame(MSG_PING, bytes_of("abc")),
            (std::vector<unsigned char>{6, 0, 0, 0, 3, 'a', 'b', 'c'}));
}

TEST(FrameHeader, LengthAtLimitAcceptedOneMoreRejected) {
  for (const Receiver receiver : {Receiver::host, Receiver::viewer}) {
    // The counter is an int because a std::uint8_t would wrap from 255 back to 0 and the loop
    // would never end.
    for (int type = 0; type < 256; ++type) {
      const auto t = static_cast<std::uint8_t>(type);
      // An absent limit means the type is refused for this receiver, which differs from a limit of
      // 0, where an empty payload would pass.
      const auto limit = payload_limit(receiver, t);
      if (!limit) {
        // Not accepted at all, whatever the length, even 0.
        EXPECT_EQ(check_header(receiver, {t, 0}), FrameError::unexpected_type) << type;
        EXPECT_EQ(check_header(receiver, {t, 0xFFFFFFFF}), FrameError::unexpected_type) << type;
        continue;
      }
      EXPECT_EQ(check_header(receiver, {t, 0}), std::nullopt) << type;
      EXPECT_EQ(check_header(receiver, {t, *limit}), std::nullopt) << type;
      EXPECT_EQ(check_header(receiver, {t, *limit + 1}), FrameError::payload_too_large) << type;
    }
  }
  // The cases the two ends see most, spelled out.
  EXPECT_EQ(check_header(Receiver::viewer, {MSG_FRAME, 32000000}), std::nullopt);
  EXPECT_EQ(check_header(Receiver::viewer, {MSG_FRAME, 32000001}), FrameError::payload_too_large);
  // The same type can be fine at one end and refused at the other: pictures go only to the viewer,
  // device data only to the host.
  EXPECT_EQ(check_header(Receiver::host, {MSG_FRAME, 10}), FrameError::unexpected_type);
  EXPECT_EQ(check_header(Receiver::host, {MSG_FILE_STATUS, 10}), FrameError::unexpected_type);
  EXPECT_EQ(check_header(Receiver::host, {MSG_DEVICE_DATA, 16785412}), std::nullopt);
  EXPECT_EQ(check_header(Receiver::viewer, {MSG_DEVICE_DATA, 1}), FrameError::unexpected_type);
}

// A small stream of host-bound messages: a keepalive with no payload, a ping,
// an input event, another keepalive, a clipboard text.
const std::vector<unsigned char> STREAM = concat({
    encode_frame(MSG_KEEPALIVE, {}),
    encode_frame(MSG_PING, bytes_of("12345678")),
    encode_frame(MSG_INPUT, bytes_of(R"({"type":"move","x":1,"y":2})")),
    encode_frame(MSG_KEEPALIVE, {}),
    encode_frame(MSG_CLIPBOARD, bytes_of(R"({"text":"hi"})")),
});

// Written out separately from the encoded stream, so the decoder is compared with plain values.
// Both lists must be changed together.
const std::vector<Message> STREAM_MESSAGES{
    {MSG_KEEPALIVE, {}},
    {MSG_PING, bytes_of("12345678")},
    {MSG_INPUT, bytes_of(R"({"type":"move","x":1,"y":2})")},
    {MSG_KEEPALIVE, {}},
    {MSG_CLIPBOARD, bytes_of(R"({"text":"hi"})")},
};

TEST(FrameDecoder, EverySplitIntoThreePiecesGivesTheSameMessages) {
  const std::span<const unsigned char> all(STREAM);
  // The stream has 73 bytes, so a and b with a <= b give 74 * 75 / 2 = 2775 splits. Equal or
  // outermost cut points produce empty pieces, which feed() must accept without any effect.
  for (std::size_t a = 0; a <= all.size(); ++a) {
    for (std::size_t b = a; b <= all.size(); ++b) {
      FrameDecoder decoder(Receiver::host);
      EXPECT_TRUE(decoder.feed(all.subspan(0, a)));
      EXPECT_TRUE(decoder.feed(all.subspan(a, b - a)));
      EXPECT_TRUE(decoder.feed(all.subspan(b)));
      // Nothing is taken until all three pieces are in, so the decoder has to hold several
      // finished messages in order. The assertion stops at the first bad split instead of
      // reporting thousands.
      ASSERT_EQ(drain(decoder), STREAM_MESSAGES) << "split at " << a << " and " << b;
      EXPECT_FALSE(decoder.in_message());
    }
  }
}

TEST(FrameDecoder, OneByteAtATime) {
  FrameDecoder decoder(Receiver::host);
  std::vector<Message> got;
  for (std::size_t i = 0; i < STREAM.size(); ++i) {
    // Messages are taken after each byte here, so next() is asked many times while a message is
    // still incomplete and must then give nothing without losing the bytes held.
    ASSERT_TRUE(decoder.feed(std::span(&STREAM[i], 1)));
    while (auto m = decoder.next()) got.push_back(std::move(*m));
  }
  EXPECT_EQ(got, STREAM_MESSAGES);
}

TEST(FrameDecoder, KeepaliveCarriesNoPayloadAndNextHeaderFollowsDirectly) {
  FrameDecoder decoder(Receiver::viewer);
  // Only the header is sent, without going through encode_frame(), to show that a length of 0
  // completes a message without waiting for another byte.
  const auto keepalive = encode_header(MSG_KEEPALIVE, 0);
  ASSERT_TRUE(decoder.feed(keepalive));
  // Complete on its 5 header bytes alone; nothing is pending.
  auto m = decoder.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MSG_KEEPALIVE);
  EXPECT_TRUE(m->payload.empty());
  EXPECT_FALSE(decoder.in_message());
  // The byte after the header is already the next header.
  ASSERT_TRUE(decoder.feed(concat({encode_frame(MSG_STATUS, bytes_of("{}"))})));
  m = decoder.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MSG_STATUS);
  EXPECT_EQ(m->payload, bytes_of("{}"));
}

TEST(FrameDecoder, RejectsHeaderBeforeTakingItsPayload) {
  struct Case {
    const char* name;
    Receiver receiver;
    FrameHeader header;
    FrameError error;
  };
  const Case cases[] = {
      {"clipboard one over at the host",
       Receiver::host,
       {MSG_CLIPBOARD, 65537},
       FrameError::payload_too_large},
      {"frame at the host", Receiver::host, {MSG_FRAME, 3}, FrameError::unexpected_type},
      {"file status at the host",
       Receiver::host,
       {MSG_FILE_STATUS, 0},
       FrameError::unexpected_type},
      {"type 0 at the host", Receiver::host, {0, 0}, FrameError::unexpected_type},
      {"type 200 at the host", Receiver::host, {200, 1}, FrameError::unexpected_type},
      {"frame one over at the viewer",
       Receiver::viewer,
       {MSG_FRAME, 32000001},
       FrameError::payload_too_large},
      {"input at the viewer", Receiver::viewer, {MSG_INPUT, 2}, FrameError::unexpected_type},
      {"update package at the viewer",
       Receiver::viewer,
       {MSG_UPDATE_APK, 100},
       FrameError::unexpected_type},
  };
  // Two rows have length 0, so a type that is not accepted is refused even without a payload. For
  // the large lengths only three payload bytes follow, which shows that the refusal depends on the
  // header alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder(c.receiver);
    const auto good = encode_frame(MSG_KEEPALIVE, {});
    const auto header = encode_header(c.header.type, c.header.length);
    // The good message, the bad header and a few bytes that would be its payload.
    const auto stream = concat({good, {header.begin(), header.end()}, bytes_of("xyz")});
    // Returns false for the whole piece although it begins with a good keepalive, so a caller must
    // still take the waiting messages before giving up on the connection.
    EXPECT_FALSE(decoder.feed(stream));
    EXPECT_EQ(decoder.rejection(), (RejectedHeader{c.error, c.header}));
    // What came before the bad header is still delivered.
    EXPECT_EQ(drain(decoder), (std::vector<Message>{{MSG_KEEPALIVE, {}}}));
    // A refused header does not count as a message that has begun, so this flag cannot tell a
    // refusal from a clean end; rejection() does.
    EXPECT_FALSE(decoder.in_message());
    EXPECT_FALSE(decoder.feed(good));  // stays stopped
    // The keepalive offered after the refusal was dropped, not queued.
    EXPECT_FALSE(decoder.next());
  }
}

TEST(FrameDecoder, MessageAtTheLimitIsDelivered) {
  FrameDecoder decoder(Receiver::host);
  const std::vector<unsigned char> payload(MAX_CLIPBOARD_PAYLOAD, 'a');
  const auto stream = encode_frame(MSG_CLIPBOARD, payload);
  // Everything but the last payload byte: the message must stay pending, and that one byte then
  // completes it.
  ASSERT_TRUE(decoder.feed(std::span(stream).first(stream.size() - 1)));
  EXPECT_TRUE(decoder.in_message());
  EXPECT_FALSE(decoder.next());
  ASSERT_TRUE(decoder.feed(std::span(stream).last(1)));
  const auto m = decoder.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload.size(), MAX_CLIPBOARD_PAYLOAD);
}

TEST(FrameDecoder, EndInsideAHeaderOrPayloadIsVisible) {
  FrameDecoder decoder(Receiver::host);
  EXPECT_FALSE(decoder.in_message());
  ASSERT_TRUE(decoder.feed(std::span(STREAM).first(2)));  // the keepalive's first two bytes
  EXPECT_TRUE(decoder.in_message());
  // 3 bytes finish the keepalive's header, 5 are the ping's header and 2 are the start of its
  // 8-byte payload.
  ASSERT_TRUE(decoder.feed(std::span(STREAM).subspan(2, 3 + 5 + 2)));  // into the ping's payload
  EXPECT_TRUE(decoder.in_message());
  // Only the keepalive is complete. The ping stays inside the decoder, which is how a connection
  // closing at this point can be told from one that ends between messages.
  EXPECT_EQ(drain(decoder).size(), 1u);
}

}  // namespace
}  // namespace tqr::protocol
