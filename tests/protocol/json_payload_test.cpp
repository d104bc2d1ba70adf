#include "protocol/json_payload.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/handshake.h"
#include "support/repeat.h"

namespace tqr::protocol {
namespace {

using test::repeat;

// `depth` arrays inside one another, inside an object member.
std::string nested_member(std::size_t depth) {
  return R"({"type":"auth","pad":)" + repeat("[", depth) + repeat("]", depth) + "}";
}

TEST(JsonPayload, NestingIsRefusedBeforeTheParserRuns) {
  using Kind = JsonPayloadError::Kind;
  struct Case {
    const char* name;
    std::string text;
    std::optional<Kind> refused;  // nullopt: an object comes back
  };
  const std::string bomb = nested_member(4000);
  ASSERT_LE(bomb.size() + 1, MAX_HANDSHAKE_LINE) << "the whole line fits one handshake line";
  const Case cases[] = {
      {"object holding 31 arrays: 32 levels", nested_member(31), std::nullopt},
      {"object holding 32 arrays: 33 levels", nested_member(32), Kind::too_deep},
      {"4000 brackets in under 8 KB", bomb, Kind::too_deep},
      {"objects in objects", repeat(R"({"a":)", 33) + "1" + repeat("}", 33), Kind::too_deep},
      {"brackets inside a string do not count", R"({"text":")" + repeat("[{", 100) + R"("})",
       std::nullopt},
      {"an escaped quote does not end the string", R"({"text":"\")" + repeat("[", 100) + R"("})",
       std::nullopt},
      {"an escaped backslash does end it",
       R"({"text":"\\","pad":)" + repeat("[", 40) + repeat("]", 40) + "}", Kind::too_deep},
      {"deep but unbalanced text is still refused", repeat("[", 40), Kind::too_deep},
      {"closing brackets alone are not depth", repeat("]", 100), Kind::not_json},
      {"not JSON", "{nope", Kind::not_json},
      {"JSON that is not an object", "[1,2]", Kind::not_an_object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto value = parse_json_object(c.text, "must be an object");
      EXPECT_FALSE(c.refused.has_value()) << "accepted";
      EXPECT_TRUE(value.is_object());
    } catch (const JsonPayloadError& e) {
      ASSERT_TRUE(c.refused.has_value()) << e.what();
      EXPECT_EQ(e.kind(), *c.refused) << e.what();
      if (e.kind() == Kind::too_deep) {
        EXPECT_STREQ(e.what(), "JSON nested deeper than 32 levels");
      } else if (e.kind() == Kind::not_an_object) {
        EXPECT_STREQ(e.what(), "must be an object");
      }
    }
  }
}

TEST(JsonPayload, EveryReaderOfPeerJsonRefusesDeepNesting) {
  // The handshake line refuses it as a malformed line, the way it refuses any
  // line that is not JSON, and the byte payloads through the same reader.
  try {
    parse_handshake_line(nested_member(4000));
    ADD_FAILURE() << "accepted";
  } catch (const HandshakeError& e) {
    EXPECT_EQ(e.kind(), HandshakeErrorKind::invalid_payload);
  }
  EXPECT_TRUE(parse_handshake_line(nested_member(31)).is_object());

  const std::string text = nested_member(200);
  const std::vector<unsigned char> bytes(text.begin(), text.end());
  EXPECT_THROW(parse_json_object<nlohmann::json>(bytes, "x"), JsonPayloadError);
  EXPECT_THROW(parse_peer_json(text), JsonPayloadError);
  EXPECT_EQ(parse_peer_json<nlohmann::json>("[[1]]").dump(), "[[1]]");
}

}  // namespace
}  // namespace tqr::protocol
