#include "protocol/session_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/json_payload.h"
#include "protocol/message_error.h"
#include "protocol/messages.h"
#include "support/bytes.h"

namespace tqr::protocol {
namespace {

using test::span_of;

// The text of the MessageError a reader throws, "" when it throws none.
template <typename Read>
std::string refusal(Read read, const std::string& payload, std::uint8_t type) {
  try {
    read(span_of(payload));
  } catch (const MessageError& e) {
    EXPECT_EQ(e.kind(), MessageErrorKind::malformed_payload) << payload;
    EXPECT_EQ(e.type(), type) << payload;
    return e.what();
  }
  return "";
}

TEST(VideoMode, BuildsTheAnnouncementAndReadsItBack) {
  const struct {
    VideoMode mode;
    const char* payload;
  } cases[] = {
      {{"jpeg", 1920, 1080}, R"({"codec":"jpeg","width":1920,"height":1080})"},
      {{"h264", 3840, 2160}, R"({"codec":"h264","width":3840,"height":2160})"},
      {{"jpeg", 0, 0}, R"({"codec":"jpeg","width":0,"height":0})"},
  };
  for (const auto& c : cases) {
    const std::string payload = video_mode_payload(c.mode);
    EXPECT_EQ(payload, c.payload);
    EXPECT_EQ(read_video_mode(span_of(payload)), c.mode) << payload;
  }
  // Whole numbers written as text or as 1280.0 read as integers; absent ones as 0.
  EXPECT_EQ(read_video_mode(span_of(R"({"codec":"jpeg","width":"1280","height":720.0})")),
            (VideoMode{"jpeg", 1280, 720}));
  EXPECT_EQ(read_video_mode(span_of(R"({"codec":"h264"})")), (VideoMode{"h264", 0, 0}));
  // An empty payload is an empty object: nothing changes.
  EXPECT_EQ(read_video_mode(span_of("")), (VideoMode{"", 0, 0}));
}

TEST(VideoMode, RefusesWhatIsNoVideoMode) {
  const struct {
    const char* payload;
    const char* text;
  } cases[] = {
      {"[]", "video mode must be an object"},
      {R"({"codec":"jpeg","width":1.5})", "video mode member \"width\" is not an integer"},
      {R"({"codec":"jpeg","height":"tall"})", "video mode member \"height\" is not an integer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(read_video_mode, c.payload, MSG_VIDEO_MODE), c.text) << c.payload;
  }
  EXPECT_THROW(read_video_mode(span_of("{\"codec\"")), JsonPayloadError);
}

TEST(StatusReport, ComputesTheIntervalAndWritesOneDecimal) {
  const struct {
    std::uint64_t frames, dropped, bytes;
    double seconds;
    std::uint64_t backlog;
    const char* payload;
  } cases[] = {
      {24, 0, 1000000, 2.0, 0, R"({"fps":12.0,"dropped":0,"bitrate_kbps":4000,"backlog":0})"},
      {23, 2, 999999, 2.0, 524289,
       R"({"fps":11.5,"dropped":2,"bitrate_kbps":3999,"backlog":524289})"},
      // 29.97 frames a second rounds to 30.0; the rate is cut, not rounded.
      {60, 0, 2999, 2.002, 5, R"({"fps":30.0,"dropped":0,"bitrate_kbps":11,"backlog":5})"},
      // No time at all counts as a millisecond.
      {1, 0, 1, 0.0, 0, R"({"fps":1000.0,"dropped":0,"bitrate_kbps":8,"backlog":0})"},
      {0, 7, 0, 2.1, 0, R"({"fps":0.0,"dropped":7,"bitrate_kbps":0,"backlog":0})"},
  };
  for (const auto& c : cases) {
    const StatusReport report =
        status_report_for(c.frames, c.dropped, c.bytes, c.seconds, c.backlog);
    EXPECT_EQ(status_payload(report), c.payload) << c.frames << " frames in " << c.seconds;
  }
}

TEST(StatusReport, ReadsBack) {
  const StatusReport reports[] = {
      {12.5, 0, 4000, 0},
      {29.9, 3, 123456, 700000},
      {0, 0, 0, 0},
  };
  for (const auto& report : reports) {
    const std::string payload = status_payload(report);
    EXPECT_EQ(read_status(span_of(payload)), report) << payload;
  }
  EXPECT_EQ(read_status(span_of(R"({"fps":7})")), (StatusReport{7, 0, 0, 0}));
  const struct {
    const char* payload;
    const char* text;
  } refused[] = {
      {"12", "status must be an object"},
      {R"({"fps":"12.0"})", "status member \"fps\" is not a number"},
      {R"({"fps":1,"dropped":true})", "status member \"dropped\" is not an integer"},
      {R"({"backlog":[1]})", "status member \"backlog\" is not an integer"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(refusal(read_status, c.payload, MSG_STATUS), c.text) << c.payload;
  }
}

TEST(ClipboardText, PayloadIsCompactPureAscii) {
  const struct {
    std::string text;
    std::string payload;
  } cases[] = {
      {"abc", R"({"text":"abc"})"},
      {"", R"({"text":""})"},
      {"\xC3\xA9", R"({"text":"\u00e9"})"},
      {"\xF0\x9F\x98\x80", R"({"text":"\ud83d\ude00"})"},
      {"a\"b\\c\nd\x01", R"({"text":"a\"b\\c\nd\u0001"})"},
      // Bytes that are not UTF-8 become U+FFFD rather than failing.
      {"x\xFFy", R"({"text":"x\ufffdy"})"},
  };
  for (const auto& c : cases) {
    const std::string payload = clipboard_text_payload(c.text);
    EXPECT_EQ(payload, c.payload);
    if (c.text.find('\xFF') == std::string::npos) {
      EXPECT_EQ(read_clipboard_text(span_of(payload)).text, c.text) << payload;
    }
  }
  EXPECT_EQ(clipboard_text_payload("abc").size(), 14u);
}

TEST(ClipboardText, ReadsTextOfAnyTypeAndRefusesWhatIsNoObject) {
  const struct {
    const char* payload;
    const char* text;
  } cases[] = {
      {R"({"text":"hi"})", "hi"},
      {R"({})", ""},
      {R"({"text":null})", ""},
      {R"({"text":12})", "12"},
      {R"({"text":{"z":1,"a":[true]}})", R"({"a":[true],"z":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_clipboard_text(span_of(c.payload)).text, c.text) << c.payload;
  }
  EXPECT_EQ(refusal(read_clipboard_text, "nope", MSG_CLIPBOARD), "clipboard payload is not JSON");
  EXPECT_EQ(refusal(read_clipboard_text, "[1]", MSG_CLIPBOARD),
            "clipboard payload must be an object");
}

TEST(Ping, CarriesABigEndianDouble) {
  const auto one = ping_payload(1.0);  // 0x3FF0000000000000
  EXPECT_EQ(one, (std::array<unsigned char, 8>{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  for (const double seconds : {0.0, 1.0, 12345.678901, -2.5, 1e-300}) {
    const auto payload = ping_payload(seconds);
    EXPECT_EQ(ping_seconds(payload), seconds);
  }
  const std::array<unsigned char, 7> short_payload{};
  EXPECT_EQ(ping_seconds(short_payload), std::nullopt);
  const std::array<unsigned char, 9> long_payload{};
  EXPECT_EQ(ping_seconds(long_payload), std::nullopt);
}

}  // namespace
}  // namespace tqr::protocol
