#include "protocol/payload_json.h"

#include <fmt/format.h>

#include "protocol/file_transfer.h"
#include "protocol/handshake.h"
#include "protocol/json_payload.h"
#include "protocol/message_error.h"

namespace tqr::protocol::detail {

Json payload_json(std::span<const unsigned char> payload) {
  return parse_peer_json<Json>(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

Json payload_object(std::span<const unsigned char> payload, std::uint8_t type,
                    const char* not_object) {
  Json value = payload_json(payload);
  if (!value.is_object()) throw MessageError(MessageErrorKind::malformed_payload, type, not_object);
  return value;
}

std::optional<std::string> loose_text(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return std::string();
  // The sorted-key form: input events and clipboard text have always been read
  // through nlohmann's map-ordered json type.
  return nlohmann::json(*it).dump();
}

std::int64_t integer_field(const Json& object, std::string_view key, std::int64_t when_absent,
                           std::uint8_t type, std::string_view what) {
  try {
    return integer_member(object, key, when_absent);
  } catch (const HandshakeError&) {
    throw MessageError(MessageErrorKind::malformed_payload, type,
                       fmt::format("{} member \"{}\" is not an integer", what, key));
  }
}

std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace tqr::protocol::detail
