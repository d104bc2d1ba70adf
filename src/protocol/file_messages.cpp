#include "protocol/file_messages.h"

#include "protocol/handshake.h"
#include "protocol/message_error.h"
#include "protocol/messages.h"
#include "protocol/payload_json.h"

namespace tqr::protocol {

FileMeta read_file_meta(std::span<const unsigned char> payload) {
  return read_file_meta(
      detail::payload_object(payload, MSG_FILE_META, "file metadata must be an object"));
}

FileComplete read_file_complete(std::span<const unsigned char> payload) {
  const Json object =
      detail::payload_object(payload, MSG_FILE_COMPLETE, "file completion must be an object");
  return FileComplete{text_member(object, "id").value_or("")};
}

FileStatus read_file_status(std::span<const unsigned char> payload) {
  const Json object =
      detail::payload_object(payload, MSG_FILE_STATUS, "file status must be an object");
  FileStatus status;
  status.id = text_member(object, "id").value_or("");
  status.state = text_member(object, "state").value_or("");
  status.message = text_member(object, "message").value_or("");
  const std::int64_t received =
      detail::integer_field(object, "received", 0, MSG_FILE_STATUS, "file status");
  if (received < 0) {
    throw MessageError(MessageErrorKind::malformed_payload, MSG_FILE_STATUS,
                       "file status member \"received\" is negative");
  }
  status.received = static_cast<std::uint64_t>(received);
  return status;
}

}  // namespace tqr::protocol
