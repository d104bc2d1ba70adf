// What a viewer window decides without widgets: the picture's place, the
// pointer's mapping and rate, keys and their release, wheel, round-trip grades
// and which dropped or chosen paths are queued.
#include "ui/viewer_input.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stdexcept>

#include "support/temp_dir.h"

namespace tqr::ui {
namespace {

using protocol::KeycodeEvent;
using protocol::PointerEvent;

// Calls the viewer's decision functions directly, with times passed in as numbers, so the rate
// limit is tested without waiting. The rectangle from fit_picture is what pointer_event maps
// positions against, while a PointerState carries the time of the last send from call to call.
// HeldKeys likewise remembers pressed codes between calls, so the order of steps matters in those
// tests. The remaining functions are checked by their results alone, except queue_files, which
// works on real files and reports through two callbacks.
TEST(ViewerFit, PictureKeepsItsProportionsRoundedHalfToEvenAndCentred) {
  // Expected values are left, top, right and bottom, the last two exclusive. The smaller ratio
  // sets the scale: 1120/1920 is below 672/1080, so full HD becomes 1120 x 630 and the 42 spare
  // rows split into 21 above and 21 below. With 4 x 2 in 5 x 100 the scale is 1.25, the height 2.5
  // becomes 2, and the top is (100 - 2) / 2 = 49.
  struct Case {
    const char* what;
    int iw, ih, cw, ch;
    PictureRect expected;
  } cases[] = {
      {"full HD into the default canvas", 1920, 1080, 1120, 672, {0, 21, 1120, 651}},
      {"scaled up, margins left and right", 100, 100, 300, 200, {50, 0, 250, 200}},
      {"a half rounds down to even (2.5 to 2)", 4, 2, 5, 100, {0, 49, 5, 51}},
      {"a half rounds up to even (3.5 to 4)", 7, 2, 100, 1, {48, 0, 52, 1}},
      {"never thinner than a pixel", 1000, 1, 10, 10, {0, 4, 10, 5}},
      {"odd margin goes right and down", 10, 10, 13, 10, {1, 0, 11, 10}},
      {"a canvas not laid out yet counts as 1 x 1", 640, 480, 0, 0, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_picture(c.iw, c.ih, c.cw, c.ch), c.expected) << c.what;
}

TEST(ViewerPointer, OnlyPositionsOnThePictureAreSentAsFractions) {
  const PictureRect rect = fit_picture(1920, 1080, 1120, 672);
  // The offset from the rectangle's corner is divided by its size: (336 - 21) / 630 = 0.5. As
  // right and bottom are exclusive, the largest fraction stays just below 1.
  struct Case {
    const char* what;
    int x, y;
    std::optional<PointerEvent> expected;
  } cases[] = {
      {"the centre", 560, 336, PointerEvent{0.5, 0.5}},
      {"left and top edge", 0, 21, PointerEvent{0.0, 0.0}},
      {"right edge is outside", 1120, 336, std::nullopt},
      {"bottom edge is outside", 560, 651, std::nullopt},
      {"last pixel", 1119, 650, PointerEvent{1119.0 / 1120, 629.0 / 630}},
      {"top margin", 560, 10, std::nullopt},
      {"left of the canvas", -1, 336, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh state for each case keeps the rate limit from hiding a position that an earlier case
    // would have blocked.
    PointerState state;
    EXPECT_EQ(pointer_event(rect, c.x, c.y, 100.0, false, state), c.expected) << c.what;
    // last_sent moves only when something is sent, so a miss on the margin does not use up the
    // interval for the next real position.
    EXPECT_EQ(state.last_sent, c.expected ? 100.0 : 0.0) << c.what;
  }
  // Before the first picture the rectangle is empty: even a forced position
  // sends nothing.
  PointerState state;
  EXPECT_EQ(pointer_event(PictureRect{}, 0, 0, 100.0, true, state), std::nullopt);
}

TEST(ViewerPointer, MotionIsLimitedToThirtyASecondButAClickSendsItsPosition) {
  const PictureRect rect{0, 0, 100, 100};
  // One state runs through all the steps, so each result depends on the sends before it. The
  // forced send at 2.028 restarts the interval: the next step, about 60 ms after the send at
  // 2.000, is still dropped because it is measured from 2.028.
  PointerState state{1.0};
  struct Step {
    double now;
    bool forced;
    bool sent;
  } steps[] = {
      {2.000, false, true},   // long after the last one
      {2.010, false, false},  // dropped, not delayed
      {2.025, false, false},
      {2.028, true, true},  // a button press right after: its position goes out
      {2.028 + POINTER_SEND_INTERVAL_SECONDS - 0.001, false, false},
      {2.028 + POINTER_SEND_INTERVAL_SECONDS + 0.0001, false, true},
  };
  for (const auto& s : steps)
    EXPECT_EQ(pointer_event(rect, 50, 50, s.now, s.forced, state).has_value(), s.sent) << s.now;
}

TEST(ViewerButtons, QtButtonsBecomeTheirRemoteNames) {
  EXPECT_EQ(remote_button(Qt::LeftButton), "left");
  EXPECT_EQ(remote_button(Qt::MiddleButton), "middle");
  EXPECT_EQ(remote_button(Qt::RightButton), "right");
  // A button without a remote name gives an empty result instead of falling back to one of the
  // three.
  EXPECT_EQ(remote_button(Qt::BackButton), std::nullopt);
}

TEST(ViewerWheel, DeltaKeepsItsSignAndScale) {
  // The fraction is lost on the way to a whole number, 15.4 to 15, and a missing delta counts as
  // no movement.
  struct Case {
    std::optional<double> delta;
    std::int64_t expected;
  } cases[] = {{120.0, 120}, {-240.0, -240}, {15.4, 15}, {std::nullopt, 0}, {0.0, 0}};
  for (const auto& c : cases) EXPECT_EQ(remote_wheel_delta(c.delta), c.expected);
}

TEST(ViewerKeys, QtKeysBecomeWindowsVirtualKeyCodes) {
  // The modifiers settle which key is meant when Qt gives the same key value twice: 7 is 55 on the
  // main row and 0x67 on the keypad. A shifted character maps back to the key that carries it on a
  // US layout, so "!" gives 49, the code of the 1 key.
  struct Case {
    const char* what;
    int key;
    Qt::KeyboardModifiers modifiers;
    int expected;
  } cases[] = {
      {"letter", Qt::Key_A, Qt::NoModifier, 65},
      {"shifted letter", Qt::Key_Z, Qt::ShiftModifier, 90},
      {"digit", Qt::Key_7, Qt::NoModifier, 55},
      {"keypad digit", Qt::Key_7, Qt::KeypadModifier, 0x67},
      {"shifted digit names its character", Qt::Key_Exclam, Qt::ShiftModifier, 49},
      {"shift", Qt::Key_Shift, Qt::ShiftModifier, 16},
      {"control", Qt::Key_Control, Qt::ControlModifier, 17},
      {"escape", Qt::Key_Escape, Qt::NoModifier, 27},
      {"tab", Qt::Key_Tab, Qt::NoModifier, 9},
      {"shift tab", Qt::Key_Backtab, Qt::ShiftModifier, 9},
      {"arrow", Qt::Key_Left, Qt::NoModifier, 0x25},
      {"F12", Qt::Key_F12, Qt::NoModifier, 0x7B},
      {"keypad plus", Qt::Key_Plus, Qt::KeypadModifier, 0x6B},
      {"plus on the main keys", Qt::Key_Plus, Qt::ShiftModifier, 0xBB},
      {"question mark", Qt::Key_Question, Qt::ShiftModifier, 0xBF},
      {"no Windows key", Qt::Key_VolumeUp, Qt::NoModifier, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows_virtual_key(c.key, c.modifiers, 0, false), c.expected) << c.what;
  // Windows itself reports the code; it is taken as it is.
  EXPECT_EQ(windows_virtual_key(Qt::Key_Shift, Qt::ShiftModifier, 0xA0, true), 0xA0);
}

// Keys of a non-US layout have no US virtual-key code (they used to go out as
// code 0 and were lost): their press types their text on the remote computer.
TEST(ViewerKeys, AKeyWithoutACodeTypesItsText) {
  // The native code 0xE9 is passed along but ignored, because the last argument says it does not
  // come from Windows.
  EXPECT_EQ(windows_virtual_key(Qt::Key_Eacute, {}, 0xE9, false), 0);
  struct Case {
    bool down;
    const char* text;
    std::optional<std::string> sent;
  } cases[] = {
      {true, "\xC3\xA9", "\xC3\xA9"},          // é
      {true, "\xC3\x9F", "\xC3\x9F"},          // ß
      {true, "\xE2\x82\xAC", "\xE2\x82\xAC"},  // € with AltGr
      {false, "\xC3\xA9", std::nullopt},       // the release types nothing
      {true, "", std::nullopt},                // a key that makes no text
      {true, "\x05", std::nullopt},            // Ctrl held: a control character
      {true, "\x7F", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto text = unmapped_key_text(c.down, c.text);
    // Fatal on a mismatch, since the comparison below dereferences c.sent whenever text has a
    // value.
    ASSERT_EQ(text.has_value(), c.sent.has_value()) << c.text;
    if (text) {
      EXPECT_EQ(text->text, *c.sent);
    }
  }
}

TEST(ViewerKeys, HeldKeysAreReleasedInAscendingOrder) {
  HeldKeys keys;
  EXPECT_EQ(keys.key(65, true), (KeycodeEvent{65, true}));
  EXPECT_EQ(keys.key(16, true), (KeycodeEvent{16, true}));
  // A repeat sends a further press; its release half sends nothing.
  EXPECT_EQ(keys.key(65, false, true), std::nullopt);
  EXPECT_EQ(keys.key(65, true, true), (KeycodeEvent{65, true}));
  // Code 65 was pressed twice but is held once, so it gets a single release below.
  EXPECT_EQ(keys.held(), (std::set<int>{16, 65}));
  // The order follows the code, not the time of pressing: 16 comes first although 65 went down
  // before it.
  EXPECT_EQ(keys.release_all(), (std::vector<KeycodeEvent>{{16, false}, {65, false}}));
  EXPECT_TRUE(keys.held().empty());
  // The first call emptied the set, so calling again sends no second round of releases.
  EXPECT_TRUE(keys.release_all().empty());
  // A key released normally is no longer held.
  keys.key(17, true);
  EXPECT_EQ(keys.key(17, false), (KeycodeEvent{17, false}));
  EXPECT_TRUE(keys.release_all().empty());
}

TEST(ViewerKeys, CombinationsGoDownInOrderAndComeUpInReverse) {
  EXPECT_EQ(
      combination_events({0x11, 0x12, 0x2E}),
      (std::vector<KeycodeEvent>{
          {0x11, true}, {0x12, true}, {0x2E, true}, {0x2E, false}, {0x12, false}, {0x11, false}}));
  EXPECT_EQ(combination_events({0x5B}), (std::vector<KeycodeEvent>{{0x5B, true}, {0x5B, false}}));
  // Every entry of the menu sends codes the host injects, under a label of its own.
  std::set<std::string> labels;
  for (const auto& combination : key_combinations()) {
    EXPECT_TRUE(labels.insert(combination.label).second) << combination.label;
    ASSERT_FALSE(combination.codes.empty()) << combination.label;
    // This is the same range that HeldKeys accepts.
    for (const int code : combination.codes) {
      EXPECT_TRUE(code >= 1 && code <= 254) << combination.label;
    }
  }
  EXPECT_EQ(key_combinations().front().label, std::string("Ctrl+Alt+Del"));
}

TEST(ViewerKeys, CodesOutsideOneTo254AreNotSent) {
  HeldKeys keys;
  for (int code : {0, 255, 300, -1}) {
    EXPECT_EQ(keys.key(code, true), std::nullopt) << code;
    EXPECT_EQ(keys.key(code, false), std::nullopt) << code;
  }
  EXPECT_EQ(keys.key(1, true), (KeycodeEvent{1, true}));
  EXPECT_EQ(keys.key(254, true), (KeycodeEvent{254, true}));
  // Refused codes were not remembered either, so a later release_all would send nothing for them.
  EXPECT_EQ(keys.held(), (std::set<int>{1, 254}));
}

TEST(ViewerLatency, GradeComparesTheUnroundedRoundTrip) {
  // The text is rounded but the grade is not: 59.6 reads "ping 60 ms" in the colours below 60,
  // while 60.0 shows the same text in the next ones. Both limits, 60 and 150, belong to the slower
  // grade.
  struct Case {
    std::optional<double> ms;
    LatencyGrade expected;
  } cases[] = {
      {std::nullopt, {"ping --", "#6b7c8c", "#edf1f5"}},
      {12.3, {"ping 12 ms", "#1b6b4f", "#eaf8ef"}},
      {59.6, {"ping 60 ms", "#1b6b4f", "#eaf8ef"}},
      {60.0, {"ping 60 ms", "#8a6206", "#fdf3d6"}},
      {149.9, {"ping 150 ms", "#8a6206", "#fdf3d6"}},
      {150.0, {"ping 150 ms", "#be3a28", "#fbe9e6"}},
      {1234.0, {"ping 1234 ms", "#be3a28", "#fbe9e6"}},
  };
  // The -1 only labels the case without a measurement in a failure message.
  for (const auto& c : cases) EXPECT_EQ(latency_grade(c.ms), c.expected) << (c.ms ? *c.ms : -1.0);
}

TEST(ViewerFiles, OnlyExistingRegularFilesAreQueuedAndARefusalDoesNotStopTheRest) {
  test::TempDir dir("tqr-viewer-files");
  const auto file = dir.path() / "report one.txt";
  const auto refused = dir.path() / "refused.bin";
  const auto last = dir.path() / "last.txt";
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // they are queued.
  for (const auto& p : {file, refused, last}) std::ofstream(p) << "x";
  std::filesystem::create_directory(dir.path() / "folder");

  std::vector<std::filesystem::path> sent;
  std::vector<std::string> errors;
  // The folder and the missing path are skipped without reaching either callback. The refused file
  // throws out of the send callback, which becomes one error message, and the loop goes on to the
  // last file.
  const int count = queue_files(
      {dir.path() / "folder", file, dir.path() / "missing.txt", refused, last},
      [&](const std::filesystem::path& p) {
        if (p == refused) throw std::runtime_error("transfer queue is full");
        sent.push_back(p);
      },
      [&](const std::string& message) { errors.push_back(message); });
  // Counts only sends that returned normally: two of the five paths.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(sent, (std::vector<std::filesystem::path>{file, last}));
  EXPECT_EQ(errors, std::vector<std::string>{"Could not queue " + refused.string() +
                                             ":\ntransfer queue is full"});
  EXPECT_EQ(queued_files_text(count), "2 file(s) queued securely");
  // A folder alone queues nothing.
  EXPECT_EQ(
      queue_files(
          {dir.path() / "folder"}, [](const std::filesystem::path&) {}, [](const std::string&) {}),
      0);
}

}  // namespace
}  // namespace tqr::ui
