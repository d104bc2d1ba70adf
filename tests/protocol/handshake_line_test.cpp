#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/handshake.h"

namespace tqr::protocol {
namespace {

using namespace std::string_literals;

// A JSON object line of exactly `total` bytes including its LF.
std::string line_of_size(std::size_t total) {
  const std::string frame = R"({"type":"auth","pad":""})";
  std::string line = frame;
  line.insert(line.size() - 2, std::string(total - 1 - frame.size(), 'x'));
  line += '\n';
  EXPECT_EQ(line.size(), total);
  return line;
}

std::optional<HandshakeErrorKind> error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const HandshakeError& e) {
    return e.kind();
  }
  return std::nullopt;
}

TEST(HandshakeLineReader, LineOf8192BytesIsReadAnd8193IsRefused) {
  const std::string fits = line_of_size(8192);
  HandshakeLineReader reader;
  EXPECT_EQ(reader.feed(fits), fits.size());
  ASSERT_TRUE(reader.complete());
  EXPECT_EQ(reader.object()["pad"].get<std::string>().size(), 8192u - 25);

  const std::string too_long = line_of_size(8193);
  HandshakeLineReader refuses;
  try {
    refuses.feed(too_long);
    FAIL() << "an 8193-byte line was accepted";
  } catch (const HandshakeError& e) {
    EXPECT_EQ(e.kind(), HandshakeErrorKind::invalid_payload);
    EXPECT_STREQ(e.what(), "invalid handshake payload");
  }
}

TEST(HandshakeLineReader, OverflowIsSeenBeforeTheLineFeedArrives) {
  // 8191 bytes without LF are still a possible line; the 8192nd non-LF byte is not.
  HandshakeLineReader reader;
  const std::string chunk(1000, 'x');
  for (int i = 0; i < 8; ++i) EXPECT_EQ(reader.feed(chunk), chunk.size());
  EXPECT_EQ(reader.feed(std::string(191, 'x')), 191u);
  EXPECT_FALSE(reader.complete());
  EXPECT_EQ(error_of([&] { reader.feed("x"); }), HandshakeErrorKind::invalid_payload);

  HandshakeLineReader at_limit;
  at_limit.feed(std::string(8191, ' '));
  EXPECT_EQ(at_limit.feed("\n"), 1u);  // 8191 + LF = 8192: fine (and not JSON)
  EXPECT_TRUE(at_limit.complete());
}

TEST(HandshakeLineReader, LeavesTheBytesAfterTheLineFeed) {
  // auth_ok and the first framed message can arrive in one read.
  const std::string data = "{\"type\":\"auth_ok\"}\n\x7f\0\0\0\0"s;
  HandshakeLineReader reader;
  const std::size_t used = reader.feed(data);
  EXPECT_EQ(used, 19u);
  EXPECT_EQ(data.substr(used), "\x7f\0\0\0\0"s);
  EXPECT_EQ(reader.feed("more"), 0u);  // nothing more once complete
  EXPECT_EQ(reader.object()["type"], "auth_ok");
}

TEST(HandshakeLineReader, FedInFragments) {
  const std::string line = "{\"type\":\"hello\",\"protocol\":1}\n";
  for (std::size_t size = 1; size <= line.size(); ++size) {
    HandshakeLineReader reader;
    std::size_t offset = 0;
    while (!reader.complete()) {
      ASSERT_LT(offset, line.size());
      offset += reader.feed(std::string_view(line).substr(offset, size));
    }
    EXPECT_EQ(offset, line.size());
    EXPECT_EQ(reader.object()["protocol"], 1);
  }
}

TEST(HandshakeLine, MalformedLines) {
  struct Case {
    const char* name;
    std::string line;  // without LF
    HandshakeErrorKind kind;
  };
  const Case cases[] = {
      {"empty line", "", HandshakeErrorKind::invalid_payload},
      {"blanks only", "   ", HandshakeErrorKind::invalid_payload},
      {"not JSON", "hello", HandshakeErrorKind::invalid_payload},
      {"two values", "{} {}", HandshakeErrorKind::invalid_payload},
      {"truncated object", "{\"type\":", HandshakeErrorKind::invalid_payload},
      {"invalid UTF-8 in a string", "{\"device\":\"\xff\"}", HandshakeErrorKind::invalid_payload},
      {"overlong UTF-8", "{\"device\":\"\xc0\xaf\"}", HandshakeErrorKind::invalid_payload},
      {"UTF-16 surrogate as UTF-8", "{\"device\":\"\xed\xa0\x80\"}",
       HandshakeErrorKind::invalid_payload},
      {"lone escaped surrogate", R"({"device":"\ud800"})", HandshakeErrorKind::invalid_payload},
      {"byte-order mark", "\xEF\xBB\xBF{}", HandshakeErrorKind::invalid_payload},
      {"NUL byte", std::string("{}\0", 3), HandshakeErrorKind::invalid_payload},
      {"NUL byte hiding more text", std::string("{}\0{", 4), HandshakeErrorKind::invalid_payload},
      {"number beyond a double", R"({"seconds":1e400})", HandshakeErrorKind::invalid_payload},
      {"nested number beyond a double", R"({"a":[{"b":-1e999}]})",
       HandshakeErrorKind::invalid_payload},
      {"array", "[1,2]", HandshakeErrorKind::not_an_object},
      {"string", "\"auth\"", HandshakeErrorKind::not_an_object},
      {"number", "1", HandshakeErrorKind::not_an_object},
      {"null", "null", HandshakeErrorKind::not_an_object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { parse_handshake_line(c.line); }), c.kind);
    HandshakeLineReader reader;
    reader.feed(c.line + "\n");
    EXPECT_EQ(error_of([&] { reader.object(); }), c.kind);
  }
  try {
    parse_handshake_line("[]");
  } catch (const HandshakeError& e) {
    EXPECT_STREQ(e.what(), "handshake must be an object");
  }
}

TEST(HandshakeLine, AcceptedForms) {
  // Blanks and a CR around the object are JSON white space; non-ASCII text is fine.
  EXPECT_EQ(parse_handshake_line(" {\"a\":1} \r")["a"], 1);
  EXPECT_EQ(parse_handshake_line("{\"device\":\"Café\"}")["device"], "Café");
  EXPECT_EQ(parse_handshake_line(R"({"device":"Caf\u00e9"})")["device"], "Café");
  // A repeated member: the last one counts.
  EXPECT_EQ(parse_handshake_line(R"({"protocol":2,"protocol":1})")["protocol"], 1);
}

TEST(HandshakeLine, EndOfStreamBeforeTheLineFeed) {
  HandshakeLineReader nothing;
  EXPECT_EQ(error_of([&] { nothing.object(); }), HandshakeErrorKind::invalid_payload);
  // A complete object without its LF is still an unfinished line.
  HandshakeLineReader partial;
  partial.feed("{\"type\":\"auth\"}");
  EXPECT_FALSE(partial.complete());
  EXPECT_EQ(error_of([&] { partial.object(); }), HandshakeErrorKind::invalid_payload);
}

TEST(HandshakeLine, WrittenCompactPureAsciiWithLineFeed) {
  Json object = Json::object();
  object["type"] = "hello";
  object["host"] = "Büro-PC 😀";
  object["list"] = {1, 2};
  EXPECT_EQ(json_line(object),
            "{\"type\":\"hello\",\"host\":\"B\\u00fcro-PC \\ud83d\\ude00\",\"list\":[1,2]}\n");
  // Bytes that are not UTF-8 are not passed on.
  Json bad = Json::object();
  bad["host"] = std::string("a\xff");
  EXPECT_EQ(json_line(bad), "{\"host\":\"a\\ufffd\"}\n");
}

TEST(HandshakeLine, WriterRefusesALineTheReaderWouldRefuse) {
  Json object = Json::object();
  object["type"] = "auth";
  object["pad"] = "";
  const std::size_t overhead = json_line(object).size();
  object["pad"] = std::string(8192 - overhead, 'x');
  EXPECT_EQ(json_line(object).size(), 8192u);
  object["pad"] = std::string(8193 - overhead, 'x');
  EXPECT_THROW(json_line(object), std::length_error);
}

}  // namespace
}  // namespace tqr::protocol
