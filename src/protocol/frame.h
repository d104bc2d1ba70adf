#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/messages.h"

// Framing of every message after the handshake: one type byte, the payload
// length as an unsigned 32-bit big-endian number, then the payload. Nothing here
// touches a socket; the host's coroutines and the viewer's blocking reader both
// read the 5 header bytes themselves, call check_header, and only then read the
// payload. FrameDecoder does the same for callers that get arbitrary fragments.
namespace tqr::protocol {

inline constexpr std::size_t FRAME_HEADER_BYTES = 5;

struct FrameHeader {
  std::uint8_t type = 0;
  std::uint32_t length = 0;
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

std::array<unsigned char, FRAME_HEADER_BYTES> encode_header(std::uint8_t type,
                                                            std::uint32_t length);
FrameHeader decode_header(std::span<const unsigned char, FRAME_HEADER_BYTES> bytes);

// Header and payload in one buffer. Throws std::length_error for a payload that
// the 32-bit length cannot describe.
std::vector<unsigned char> encode_frame(std::uint8_t type, std::span<const unsigned char> payload);

// Why a header ends the connection. The host reports these as "client payload
// too large" and "unexpected client message"; the viewer has its own texts.
enum class FrameError {
  payload_too_large,  // the type is accepted, but the length is above its limit
  unexpected_type,    // the receiver does not accept this type (or it is no type at all)
};

// Runs on the 5 header bytes, before any payload byte is read. A type the
// receiver does not accept is reported as unexpected whatever its length, so
// that no payload of an unwanted type is ever read.
std::optional<FrameError> check_header(Receiver receiver, const FrameHeader& header);

// The bytes of a text payload (JSON, a handshake line) as a sender hands them on.
inline std::span<const unsigned char> text_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

struct Message {
  std::uint8_t type = 0;
  std::vector<unsigned char> payload;
  friend bool operator==(const Message&, const Message&) = default;
};

struct RejectedHeader {
  FrameError error;
  FrameHeader header;
  friend bool operator==(const RejectedHeader&, const RejectedHeader&) = default;
};

// Incremental decoder for one direction of a connection. Feed it the stream in
// pieces of any size; complete messages queue up for next(). A rejected header
// stops it before its payload is buffered: the bytes after that header are not
// taken, and feed() returns false from then on. Payload memory never exceeds the
// limit of the message being read. Not thread-safe; one reader per connection.
class FrameDecoder {
 public:
  explicit FrameDecoder(Receiver receiver) : receiver_(receiver) {}

  // Returns false once a header has been rejected (now or earlier).
  bool feed(std::span<const unsigned char> bytes);
  bool feed(std::string_view bytes);

  // The oldest complete message not yet taken.
  std::optional<Message> next();

  const std::optional<RejectedHeader>& rejection() const { return rejection_; }

  // True while a header or payload has been started but not finished: an end
  // of stream now ends the connection in the middle of a message.
  bool in_message() const { return header_fill_ > 0 || reading_payload_; }

 private:
  Receiver receiver_;
  std::array<unsigned char, FRAME_HEADER_BYTES> header_bytes_{};
  std::size_t header_fill_ = 0;
  bool reading_payload_ = false;
  FrameHeader header_;
  std::vector<unsigned char> payload_;
  std::deque<Message> ready_;
  std::optional<RejectedHeader> rejection_;
};

}  // namespace tqr::protocol
