#include "protocol/dispatch.h"

namespace tqr::protocol::detail {

void accept_message(Receiver receiver, const Message& message, bool receiving_file) {
  accept_header(receiver, message.type, message.payload.size());
  const bool out_of_order =
      (message.type == MSG_FILE_META && receiving_file) ||
      ((message.type == MSG_FILE_CHUNK || message.type == MSG_FILE_COMPLETE) && !receiving_file);
  if (out_of_order) {
    throw MessageError::refused(receiver, MessageErrorKind::out_of_order, message.type);
  }
}

}  // namespace tqr::protocol::detail
