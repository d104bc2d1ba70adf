#include "protocol/input_event.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "protocol/message_error.h"
#include "protocol/messages.h"
#include "support/bytes.h"

namespace tqr::protocol {
namespace {

using test::span_of;

constexpr auto INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();
constexpr auto INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();

TEST(InputEventReading, ConvertsTheFieldsOfEachKind) {
  const struct {
    const char* payload;
    InputEvent event;
  } cases[] = {
      {R"({"event":"pointer","x":0.5,"y":0.25})", PointerEvent{0.5, 0.25}},
      {R"({"event":"pointer"})", PointerEvent{0, 0}},
      // Strings of numbers, blanks and a leading plus; booleans as 1 and 0;
      // values outside 0..1 kept for the injector to clamp.
      {R"({"event":"pointer","x":" +0.75 ","y":"1e-3"})", PointerEvent{0.75, 0.001}},
      {R"({"event":"pointer","x":true,"y":-3})", PointerEvent{1, -3}},
      {R"({"event":"button","down":true})", ButtonEvent{"left", true}},
      {R"({"event":"button","button":null,"down":1})", ButtonEvent{"", true}},
      {R"({"event":"button","button":"Back","down":0})", ButtonEvent{"Back", false}},
      {R"({"event":"wheel","delta":5000})", WheelEvent{1200}},
      {R"({"event":"wheel","delta":-119.9})", WheelEvent{-119}},
      {R"({"event":"wheel","delta":"-240"})", WheelEvent{-240}},
      {R"({"event":"wheel","delta":"-99999999999999999999999"})", WheelEvent{-1200}},
      {R"({"event":"wheel","delta":false})", WheelEvent{0}},
      {R"({"event":"key","key":"ENTER","down":"no"})", KeyEvent{"ENTER", true}},
      {R"({"event":"key","key":5,"down":null})", KeyEvent{"5", false}},
      // Other JSON as text: object members in sorted order, non-ASCII as it is.
      {R"({"event":"key","key":{"b":1,"a":"\u00e9"},"down":[0]})",
       KeyEvent{"{\"a\":\"\xC3\xA9\",\"b\":1}", true}},
      {R"({"event":"key","down":{}})", KeyEvent{"", false}},
      {R"({"event":"keycode","code":254.7,"down":""})", KeycodeEvent{254, false}},
      {R"({"event":"keycode","code":"300","down":2.5})", KeycodeEvent{300, true}},
      {R"({"event":"keycode","code":18446744073709551615})", KeycodeEvent{INT64_MAX_VALUE, false}},
      {R"({"event":"keycode","code":-1e300})", KeycodeEvent{INT64_MIN_VALUE, false}},
      {R"({"event":"keycode","code":"99999999999999999999"})",
       KeycodeEvent{INT64_MAX_VALUE, false}},
      {R"({"event":"text","text":"h\u00e9 \ud83d\ude00"})",
       TextEvent{"h\xC3\xA9 \xF0\x9F\x98\x80"}},
      {R"({"event":"text"})", TextEvent{""}},
      {R"({"event":"scroll","delta":120})", OtherEvent{"scroll"}},
      {R"({"event":"Pointer","x":"not read"})", OtherEvent{"Pointer"}},
      {R"({"event":7})", OtherEvent{""}},
      {R"({"x":0.5})", OtherEvent{""}},
  };
  for (const auto& c : cases) {
    const std::string payload = c.payload;
    InputEvent got;
    ASSERT_NO_THROW(got = read_input_event(span_of(payload))) << payload;
    EXPECT_EQ(got, c.event) << payload;
  }
}

TEST(InputEventReading, RefusesWhatCannotBeConverted) {
  const struct {
    const char* payload;
    const char* input_error;  // nullptr: refused as a payload that is no object
  } cases[] = {
      {R"([1,2])", nullptr},
      {R"("pointer")", nullptr},
      {R"({"event":"pointer")", nullptr},
      {"", nullptr},
      {R"({"event":"pointer","x":"abc"})", "input field \"x\" is not a number"},
      {R"({"event":"pointer","x":0,"y":null})", "input field \"y\" is not a number"},
      {R"({"event":"pointer","x":"inf"})", "input field \"x\" is not a finite number"},
      {R"({"event":"pointer","x":"nan"})", "input field \"x\" is not a finite number"},
      {R"({"event":"pointer","x":[0.5]})", "input field \"x\" is not a number"},
      {R"({"event":"wheel","delta":"1.5"})", "input field \"delta\" is not a whole number"},
      {R"({"event":"wheel","delta":{}})", "input field \"delta\" is not a whole number"},
      {R"({"event":"keycode","code":"12.5"})", "input field \"code\" is not a whole number"},
      {R"({"event":"keycode","code":"0x41"})", "input field \"code\" is not a whole number"},
      {R"({"event":"keycode","code":null})", "input field \"code\" is not a whole number"},
  };
  for (const auto& c : cases) {
    const std::string payload = c.payload;
    try {
      read_input_event(span_of(payload));
      ADD_FAILURE() << "read " << payload;
    } catch (const InputError& e) {
      ASSERT_NE(c.input_error, nullptr) << payload << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.input_error) << payload;
    } catch (const MessageError& e) {
      EXPECT_EQ(c.input_error, nullptr) << payload;
      EXPECT_EQ(e.kind(), MessageErrorKind::malformed_payload);
      EXPECT_EQ(e.type(), MSG_INPUT);
      EXPECT_EQ(std::string(e.what()), "input payload must be an object");
    }
  }
}

TEST(InputEventPayload, IsCompactAsciiAndReadsBack) {
  const struct {
    InputEvent event;
    const char* payload;
  } cases[] = {
      {PointerEvent{0.5, 0.125}, R"({"event":"pointer","x":0.5,"y":0.125})"},
      {ButtonEvent{"right", true}, R"({"event":"button","button":"right","down":true})"},
      {WheelEvent{-360}, R"({"event":"wheel","delta":-360})"},
      {KeyEvent{"pagedown", false}, R"({"event":"key","key":"pagedown","down":false})"},
      {KeycodeEvent{65, true}, R"({"event":"keycode","code":65,"down":true})"},
      {TextEvent{"\xC3\xA9\xF0\x9F\x98\x80"}, R"({"event":"text","text":"\u00e9\ud83d\ude00"})"},
      {OtherEvent{"scroll"}, R"({"event":"scroll"})"},
      {OtherEvent{""}, R"({})"},
  };
  for (const auto& c : cases) {
    const std::string payload = input_event_payload(c.event);
    EXPECT_EQ(payload, c.payload);
    EXPECT_EQ(read_input_event(span_of(payload)), c.event) << payload;
  }
  // A sent wheel amount beyond ten notches reads back clamped.
  const std::string far = input_event_payload(WheelEvent{-5000});
  EXPECT_EQ(read_input_event(span_of(far)), InputEvent{WheelEvent{-1200}});
}

}  // namespace
}  // namespace tqr::protocol
