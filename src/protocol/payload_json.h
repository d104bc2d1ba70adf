#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// How the readers of the JSON message payloads get at their JSON. Every
// payload is parsed by payload_json alone, so a stricter parser (a bound on
// nesting, say) takes effect for every message by changing that one function.
namespace tqr::protocol::detail {

using Json = nlohmann::ordered_json;

// The payload as a JSON value (parse_peer_json). Throws JsonPayloadError for
// bytes that are not UTF-8 JSON or nest too deeply.
Json payload_json(std::span<const unsigned char> payload);

// payload_json, and the value must be an object: any other JSON throws
// MessageError(malformed_payload, type, not_object).
Json payload_object(std::span<const unsigned char> payload, std::uint8_t type,
                    const char* not_object);

// A member as input events and clipboard text read it: a string as it is,
// null as "", any other value in its compact JSON form with object keys in
// sorted order and non-ASCII characters as they are; nullopt when absent.
std::optional<std::string> loose_text(const Json& object, std::string_view key);

// integer_member (protocol/handshake.h) of a framed message: the same reading
// rule, but a value that is no integer throws MessageError(malformed_payload,
// type) "<what> member "<key>" is not an integer".
std::int64_t integer_field(const Json& object, std::string_view key, std::int64_t when_absent,
                           std::uint8_t type, std::string_view what);

// Compact, pure-ASCII JSON (every other character as \u escapes of its UTF-16
// units); bytes of a string that are not UTF-8 are written as U+FFFD.
std::string compact_json(const Json& value);

}  // namespace tqr::protocol::detail
