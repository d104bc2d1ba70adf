#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

// JSON that a peer sent (handshake lines, input events, clipboard text, file
// and device messages, control requests). nlohmann builds and copies a tree
// recursively, so a line of a few kilobytes made of nothing but opening
// brackets would take hundreds of kilobytes of stack before anything else
// looks at it; such text is refused by a plain scan of its bytes first.
namespace tqr::protocol {

// No message of the protocol comes near this; the deepest (a previous
// disconnect report inside the auth line) has two levels.
inline constexpr std::size_t MAX_JSON_DEPTH = 32;

// A peer's JSON that is refused. Derives from std::invalid_argument so that
// callers treating a bad payload as an invalid argument keep doing so.
class JsonPayloadError : public std::invalid_argument {
 public:
  enum class Kind {
    not_json,       // the parser's own message
    too_deep,       // "JSON nested deeper than 32 levels"
    not_an_object,  // the message the caller chose
  };
  JsonPayloadError(Kind kind, const std::string& message)
      : std::invalid_argument(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Whether arrays and objects in `text` open more than `limit` levels deep.
// Brackets inside strings (escapes honoured) do not count; text that is not
// JSON is scanned all the same and left to the parser.
bool nested_deeper_than(std::string_view text, std::size_t limit);

namespace detail {
[[noreturn]] void throw_too_deep();
[[noreturn]] void throw_not_json(const char* parser_message);
}  // namespace detail

// Parses a peer's JSON text into any JSON value. Throws JsonPayloadError:
// too_deep before the parser runs, not_json for text that is not JSON.
template <class JsonType = nlohmann::ordered_json>
JsonType parse_peer_json(std::string_view text) {
  if (nested_deeper_than(text, MAX_JSON_DEPTH)) detail::throw_too_deep();
  try {
    return JsonType::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // A syntax error, or a number beyond a double (1e400), which nlohmann
    // reports as out of range.
    detail::throw_not_json(e.what());
  }
}

// The same, and the value must be an object; otherwise JsonPayloadError
// not_an_object with `not_an_object_message`.
template <class JsonType = nlohmann::ordered_json>
JsonType parse_json_object(std::string_view text, const std::string& not_an_object_message) {
  JsonType value = parse_peer_json<JsonType>(text);
  if (!value.is_object()) {
    throw JsonPayloadError(JsonPayloadError::Kind::not_an_object, not_an_object_message);
  }
  return value;
}

template <class JsonType = nlohmann::ordered_json>
JsonType parse_json_object(std::span<const unsigned char> payload,
                           const std::string& not_an_object_message) {
  return parse_json_object<JsonType>(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
      not_an_object_message);
}

}  // namespace tqr::protocol
