#include "protocol/message_error.h"

#include <algorithm>
#include <limits>

#include "protocol/frame.h"

namespace tqr::protocol {

namespace {

const char* host_text(MessageErrorKind kind, std::uint8_t type) {
  switch (kind) {
    case MessageErrorKind::payload_too_large:
      return "client payload too large";
    case MessageErrorKind::out_of_order:
      if (type == MSG_FILE_META) return "another incoming file is still active";
      if (type == MSG_FILE_CHUNK) return "file chunk received without metadata";
      if (type == MSG_FILE_COMPLETE) return "file completion received without metadata";
      break;
    case MessageErrorKind::unexpected_type:
    case MessageErrorKind::malformed_payload:
      break;
  }
  return "unexpected client message";
}

// The viewer's texts end up on the user's screen ("CONNECTION_ERROR: ..."), so
// they name what was refused: the file message, whether it came too long or out
// of order, and the kind of payload that was too large.
const char* viewer_text(MessageErrorKind kind, std::uint8_t type) {
  switch (type) {
    case MSG_FILE_META:
      return "Invalid incoming file metadata";
    case MSG_FILE_CHUNK:
      return "Unexpected incoming file chunk";
    case MSG_FILE_COMPLETE:
      return "Unexpected file completion";
    case MSG_FILE_STATUS:
      return "Invalid file transfer status";
    default:
      break;
  }
  if (kind != MessageErrorKind::payload_too_large) return "Unexpected message from remote computer";
  switch (type) {
    case MSG_FRAME:
    case MSG_H264_FRAME:
      return "Remote frame is too large";
    case MSG_CLIPBOARD:
      return "Clipboard payload is too large";
    case MSG_CLIPBOARD_IMAGE:
      return "Clipboard image is too large";
    case MSG_STATUS:
      return "Stream report is too large";
    default:
      return "Remote control message is too large";
  }
}

}  // namespace

MessageError MessageError::refused(Receiver receiver, MessageErrorKind kind, std::uint8_t type) {
  return MessageError(kind, type,
                      receiver == Receiver::host ? host_text(kind, type) : viewer_text(kind, type));
}

void accept_header(Receiver receiver, std::uint8_t type, std::uint64_t length) {
  // A length the header cannot even carry counts as the largest it can, which
  // is above every limit.
  constexpr std::uint64_t widest = std::numeric_limits<std::uint32_t>::max();
  const FrameHeader header{type, static_cast<std::uint32_t>(std::min(length, widest))};
  if (const auto error = check_header(receiver, header)) {
    throw MessageError::refused(receiver,
                                *error == FrameError::unexpected_type
                                    ? MessageErrorKind::unexpected_type
                                    : MessageErrorKind::payload_too_large,
                                type);
  }
}

}  // namespace tqr::protocol
