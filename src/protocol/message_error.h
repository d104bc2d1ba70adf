#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "protocol/messages.h"

// Why a receiver refuses a framed message, in one place for the host and the
// viewer: the type and the length are judged from the header alone, before a
// payload byte is read; the order of file messages and the payload itself when
// the message is decoded (protocol/dispatch.h).
namespace tqr::protocol {

enum class MessageErrorKind {
  unexpected_type,    // the receiver does not accept this type (or it is no type at all)
  payload_too_large,  // the type is accepted, but the length is above its limit there
  out_of_order,       // a file message that does not fit the receiver's one incoming file
  malformed_payload,  // the payload is not what the type carries
};

// A refused message. It ends the connection (host) or the run (viewer).
class MessageError : public std::runtime_error {
 public:
  MessageError(MessageErrorKind kind, std::uint8_t type, const std::string& message)
      : std::runtime_error(message), kind_(kind), type_(type) {}

  // The receiver's own text for a refusal of the first three kinds: the host
  // says "unexpected client message", "client payload too large", "another
  // incoming file is still active" and so on; the viewer names the file
  // message it refuses ("Invalid incoming file metadata", "Unexpected incoming
  // file chunk", ...).
  static MessageError refused(Receiver receiver, MessageErrorKind kind, std::uint8_t type);

  MessageErrorKind kind() const { return kind_; }
  std::uint8_t type() const { return type_; }

 private:
  MessageErrorKind kind_;
  std::uint8_t type_;
};

// Throws MessageError (unexpected_type or payload_too_large) when `receiver`
// refuses a message of `type` whose payload is `length` bytes. A type the
// receiver does not accept is unexpected whatever its length, so no payload of
// an unwanted type is ever read. This is check_header with the receiver's texts.
void accept_header(Receiver receiver, std::uint8_t type, std::uint64_t length);

}  // namespace tqr::protocol
