#include "protocol/messages.h"

namespace tqr::protocol {

const MessageTypeInfo* message_type_info(std::uint8_t type) {
  for (const auto& info : MESSAGE_TYPES) {
    if (info.type == type) return &info;
  }
  return nullptr;
}

std::string_view message_type_name(std::uint8_t type) {
  const auto* info = message_type_info(type);
  return info ? info->name : std::string_view{};
}

std::optional<std::uint32_t> payload_limit(Receiver receiver, std::uint8_t type) {
  const auto* info = message_type_info(type);
  if (!info) return std::nullopt;
  return receiver == Receiver::host ? info->host_limit : info->viewer_limit;
}

}  // namespace tqr::protocol
