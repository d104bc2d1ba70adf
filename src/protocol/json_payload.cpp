#include "protocol/json_payload.h"

#include <fmt/format.h>

namespace tqr::protocol {

bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included, cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

namespace detail {

void throw_too_deep() {
  throw JsonPayloadError(JsonPayloadError::Kind::too_deep,
                         fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH));
}

void throw_not_json(const char* parser_message) {
  throw JsonPayloadError(JsonPayloadError::Kind::not_json, parser_message);
}

}  // namespace detail

}  // namespace tqr::protocol
