/*
 * Checks how JSON input events become pointer, button, wheel, key and text calls, and how held
 * presses are remembered so that they can be released. Events go through InputDispatcher into a
 * RecordingInjector, which notes the calls in order for comparison as a list. Presses also go
 * through remember_held into a HeldInputSet; release_events turns that set into ordinary events,
 * which take the same path through the dispatcher.
 */
#include "desktop/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/desktop/input_events.h"

namespace tqr::desktop {
namespace {

using nlohmann::json;

using test::event_of;
using test::inject;

protocol::InputEvent event_of_text(const char* text) {
  return event_of(json::parse(text));
}

// Records what reaches the system side, so the conversions and mappings in
// front of it can be checked call by call.
class RecordingInjector : public platform::InputInjector {
 public:
  // Text calls are noted here only by their number of UTF-16 units; the units themselves gather in
  // typed.
  std::vector<std::string> calls;
  std::u16string typed;
  // The recorder notes calls even when this is false, so an empty list proves that the dispatcher
  // held them back.
  bool is_active = true;
  platform::ScreenSize area{1920, 1080};

  bool active() const override { return is_active; }
  std::optional<platform::ScreenSize> pointer_area() override { return area; }
  void move_pointer(int x, int y) override {
    calls.push_back("move " + std::to_string(x) + " " + std::to_string(y));
  }
  void button(platform::MouseButton b, bool down) override {
    // Any value other than left and right is recorded as middle.
    const char* name = b == platform::MouseButton::left    ? "left"
                       : b == platform::MouseButton::right ? "right"
                                                           : "middle";
    calls.push_back(std::string("button ") + name + (down ? " down" : " up"));
  }
  void wheel(int delta) override { calls.push_back("wheel " + std::to_string(delta)); }
  void key(int vk, bool down) override {
    calls.push_back("key " + std::to_string(vk) + (down ? " down" : " up"));
  }
  void unicode_text(std::u16string_view units) override {
    typed.append(units);
    calls.push_back("text " + std::to_string(units.size()));
  }
};

// Each call uses a fresh injector and dispatcher, so nothing carries over between cases.
std::vector<std::string> dispatch_all(const std::vector<json>& events,
                                      platform::ScreenSize area = {1920, 1080}) {
  RecordingInjector injector;
  injector.area = area;
  InputDispatcher input(injector);
  for (const json& e : events) inject(input, e);
  return injector.calls;
}

// A missing button name means left, and a missing number counts as 0. The down field goes by
// truthiness: "no" and [1] press, while 0 and null release. Codes 0 and 255 are dropped, whereas
// 254.7 is cut to 254 and accepted.
TEST(InputDispatchTest, EventsReachTheSystemConvertedAndMapped) {
  struct Case {
    const char* event;
    std::vector<std::string> calls;
  };
  // Pointer fractions are scaled by the size minus one, so 1 lands on the last pixel: 0.5 x 1919 =
  // 959.5 gives 960, and 0.25 x 1919 = 479.75 gives 480. Values outside 0 to 1 stop at the edge.
  // Wheel deltas are cut toward zero, -119.9 to -119, and limited, 5000 to 1200.
  const Case cases[] = {
      {R"({"event":"pointer","x":0.5,"y":0.5})", {"move 960 540"}},  // 959.5 -> even 960
      {R"({"event":"pointer","x":1,"y":1})", {"move 1919 1079"}},
      {R"({"event":"pointer","x":2,"y":-0.3})", {"move 1919 0"}},
      {R"({"event":"pointer","x":"0.25","y":" 1e-9 "})", {"move 480 0"}},  // 479.75
      {R"({"event":"pointer"})", {"move 0 0"}},
      {R"({"event":"button","down":true})", {"button left down"}},
      {R"({"event":"button","button":"right","down":1})", {"button right down"}},
      {R"({"event":"button","button":"middle","down":"no"})", {"button middle down"}},
      {R"({"event":"button","button":"middle","down":0})", {"button middle up"}},
      {R"({"event":"button","button":"Left","down":true})", {}},  // names are exact
      {R"({"event":"button","button":"back","down":true})", {}},
      {R"({"event":"wheel","delta":5000})", {"wheel 1200"}},
      {R"({"event":"wheel","delta":-119.9})", {"wheel -119"}},
      {R"({"event":"wheel","delta":"-240"})", {"wheel -240"}},
      {R"({"event":"wheel"})", {"wheel 0"}},
      {R"({"event":"keycode","code":0,"down":true})", {}},
      {R"({"event":"keycode","code":255,"down":true})", {}},
      {R"({"event":"keycode","code":65,"down":true})", {"key 65 down"}},
      {R"({"event":"keycode","code":"65","down":false})", {"key 65 up"}},
      {R"({"event":"keycode","code":254.7,"down":[1]})", {"key 254 down"}},
      {R"({"event":"key","key":"ENTER","down":true})", {"key 13 down"}},
      {R"({"event":"key","key":"PageDown","down":null})", {"key 34 up"}},
      {R"({"event":"key","key":"f5","down":true})", {}},
      {R"({"event":"scroll","delta":120})", {}},
      {R"({"x":0.5})", {}},
      {R"([1,2])", {}},
  };
  // An empty list means the event was dropped without an error, as for unknown names and kinds;
  // dispatch_all would let an exception through and fail the test.
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch_all({json::parse(c.event)}), c.calls) << c.event;
  }
}

TEST(InputDispatchTest, UnconvertibleFieldsFailTheEvent) {
  // A null y fails although a missing one counts as 0. Text for a whole-number field must itself
  // be a whole decimal number: "1.5" and "0x41" fail, while the plain number 254.7 is merely cut.
  const char* bad[] = {
      R"({"event":"pointer","x":"abc"})",     R"({"event":"pointer","x":0,"y":null})",
      R"({"event":"pointer","x":"inf"})",     R"({"event":"pointer","x":"nan"})",
      R"({"event":"pointer","x":[0.5]})",     R"({"event":"wheel","delta":"1.5"})",
      R"({"event":"keycode","code":"12.5"})", R"({"event":"keycode","code":"0x41"})",
      R"({"event":"wheel","delta":{}})",
  };
  for (const char* event : bad) {
    RecordingInjector injector;
    InputDispatcher input(injector);
    EXPECT_THROW(inject(input, json::parse(event)), protocol::InputError) << event;
    // Fields are converted before the system is called, so a valid x beside a bad y moves nothing.
    EXPECT_TRUE(injector.calls.empty()) << event;
  }
}

TEST(InputDispatchTest, ConversionsStillApplyWhereInjectionDoesNothing) {
  RecordingInjector injector;
  injector.is_active = false;
  InputDispatcher input(injector);
  inject(input, json::parse(R"({"event":"pointer","x":0.5,"y":0.5})"));
  EXPECT_TRUE(injector.calls.empty());
  // A bad event must throw here too, so the sender gets the same error whether or not injection is
  // active.
  EXPECT_THROW(inject(input, json::parse(R"({"event":"pointer","x":"left"})")),
               protocol::InputError);
}

TEST(InputDispatchTest, TextIsTypedAsUtf16UnitsUpTo512Characters) {
  RecordingInjector injector;
  InputDispatcher input(injector);
  // Three characters become four units, because U+1F600 lies beyond the 16-bit range and needs a
  // surrogate pair.
  inject(input, {{"event", "text"}, {"text", "a\xC3\xA9\xF0\x9F\x98\x80"}});  // a, é, U+1F600
  EXPECT_EQ(injector.typed, (std::u16string{u'a', u'\u00E9', 0xD83D, 0xDE00}));

  // The recorder only ever appends to typed, so the first text must be cleared before the next is
  // counted.
  injector.typed.clear();
  std::string long_text;
  // 511 letters are followed by 89 emoji, which puts the 512th and last character on an emoji. A
  // limit counted in units would cut its pair in half.
  for (int i = 0; i < 600; ++i) long_text += (i < 511 ? "x" : "\xF0\x9F\x98\x80");
  inject(input, {{"event", "text"}, {"text", long_text}});
  // 511 letters and one emoji of two units: 512 characters, 513 units.
  ASSERT_EQ(injector.typed.size(), 513u);
  EXPECT_EQ(injector.typed.substr(511), (std::u16string{0xD83D, 0xDE00}));
}

TEST(HeldInputTest, PressesAreHeldAndReleasedInKindThenTextOrder) {
  HeldInputSet held;
  // Six events leave four presses held: pointer moves and text have nothing to release.
  for (const char* event :
       {R"({"event":"button","down":true})", R"({"event":"keycode","code":16,"down":true})",
        R"({"event":"keycode","code":9,"down":true})",
        R"({"event":"key","key":"enter","down":true})", R"({"event":"pointer","x":0.1})",
        R"({"event":"text","text":"a"})"}) {
    remember_held(held, event_of(json::parse(event)));
  }
  // Kinds come out as button, key, keycode, not in the order pressed. Within a kind the values are
  // compared as text, so 16 comes before 9.
  const std::vector<protocol::InputEvent> expected{
      event_of(json::parse(R"({"event":"button","button":"left","down":false})")),
      event_of(json::parse(R"({"event":"key","key":"enter","down":false})")),
      event_of(json::parse(R"({"event":"keycode","code":16,"down":false})")),
      event_of(json::parse(R"({"event":"keycode","code":9,"down":false})")),
  };
  EXPECT_EQ(release_events(held), expected);
  EXPECT_EQ(held.size(), 4u);  // building the list leaves the set alone

  // The release events, dispatched, release the same buttons and keys.
  RecordingInjector injector;
  InputDispatcher input(injector);
  for (const auto& e : release_events(held)) input.inject(e);
  EXPECT_EQ(injector.calls,
            (std::vector<std::string>{"button left up", "key 13 up", "key 16 up", "key 9 up"}));
}

TEST(HeldInputTest, ReleasesMatchTheValueAsSent) {
  HeldInputSet held;
  // Key names are matched exactly as sent: releasing "enter" leaves "Enter" held, although the
  // dispatcher maps names to keys without regard to case.
  remember_held(held, event_of_text(R"({"event":"key","key":"Enter","down":true})"));
  remember_held(held, event_of_text(R"({"event":"key","key":"enter","down":false})"));
  remember_held(held, event_of_text(R"({"event":"button","button":"right","down":true})"));
  remember_held(held, event_of_text(R"({"event":"button","button":"middle","down":true})"));
  remember_held(held, event_of_text(R"({"event":"button","button":"right","down":false})"));
  // Codes are converted before they are stored, so "300" and 300.9 both become 300 and share one
  // entry. No range check applies here: 300 is held although it is above the highest code the
  // dispatcher is shown to accept.
  remember_held(held, event_of_text(R"({"event":"keycode","code":"300","down":true})"));
  remember_held(held, event_of_text(R"({"event":"keycode","code":300.9,"down":true})"));
  EXPECT_EQ(release_events(held),
            (std::vector<protocol::InputEvent>{
                event_of_text(R"({"event":"button","button":"middle","down":false})"),
                event_of_text(R"({"event":"key","key":"Enter","down":false})"),
                event_of_text(R"({"event":"keycode","code":300,"down":false})"),
            }));
  // A code that cannot be converted throws here as it does in the dispatcher, so callers of
  // remember_held must expect InputError too.
  EXPECT_THROW(remember_held(held, event_of_text(R"({"event":"keycode","code":"x","down":true})")),
               protocol::InputError);
}

TEST(PointerMappingTest, RoundsHalfToEvenAndClamps) {
  EXPECT_EQ(map_pointer(0.5, 0.5, 1920, 1080), std::make_pair(960, 540));
  EXPECT_EQ(map_pointer(0.5, 0.5, 4, 2), std::make_pair(2, 0));  // 1.5 -> 2, 0.5 -> 0
  // Out-of-range fractions stop at the edges: -5 gives 0 and 7 gives the last row, 1079.
  EXPECT_EQ(map_pointer(-5, 7, 1920, 1080), std::make_pair(0, 1079));
  // A screen one pixel wide and high has 0 as its only coordinate, so even the far edge maps
  // there.
  EXPECT_EQ(map_pointer(1, 1, 1, 1), std::make_pair(0, 0));
}

TEST(VirtualKeyTest, NamesAreFoundWithoutRegardToCase) {
  EXPECT_EQ(virtual_key_for("Backspace"), 8);
  EXPECT_EQ(virtual_key_for("PAGEUP"), 33);
  // Case folding has to cover more than ASCII, or this three-byte character would not match the k
  // in the name.
  EXPECT_EQ(virtual_key_for("BAC\xE2\x84\xAASPACE"), 8);  // KELVIN SIGN lower-cases to k
  // Unknown and empty names give no key instead of an error, which is why the dispatcher drops an
  // "f5" event silently.
  EXPECT_EQ(virtual_key_for("f5"), std::nullopt);
  EXPECT_EQ(virtual_key_for(""), std::nullopt);
}

}  // namespace
}  // namespace tqr::desktop
