// The typed messages of protocol/ against the code the host and the desktop
// services run today: the same values must give the same wire bytes, and a
// payload must read to what the host acts on, errors included. The host still
// uses its own builders until it is moved onto these, so both are linked here.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/text.h"
#include "desktop/clipboard.h"
#include "desktop/input.h"
#include "host/client_tasks.h"
#include "host/device_media.h"
#include "host/file_transfer.h"
#include "protocol/device_messages.h"
#include "protocol/file_transfer.h"
#include "protocol/handshake.h"
#include "protocol/input_event.h"
#include "protocol/message_error.h"
#include "protocol/outgoing_file.h"
#include "protocol/session_messages.h"
#include "support/temp_dir.h"

namespace tqr::protocol {
namespace {

namespace fs = std::filesystem;

std::span<const unsigned char> span_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// What an action ends with: its result, or the text of what it threw.
std::string outcome(const std::function<std::string()>& action) {
  try {
    return action();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(HostParity, StatusReportBytes) {
  const struct {
    host::StreamTotals previous, current;
    double seconds;
    std::size_t backlog;
  } cases[] = {
      {{0, 0, 0}, {24, 0, 1000000}, 2.0, 0},
      {{100, 3, 5000000}, {123, 5, 5999999}, 2.0, 524289},
      {{0, 0, 0}, {60, 0, 2999}, 2.002, 5},
      {{7, 7, 7}, {8, 7, 8}, 0.0, 0},
      {{0, 0, 0}, {1, 0, 0}, 20.0, 0},  // 0.05 frames a second
      {{0, 0, 0}, {3, 0, 0}, 40.0, 0},  // 0.075
      {{0, 0, 0}, {1, 1, 123456789012}, 1.9999, 1 << 30},
      {{0, 0, 0}, {0, 0, 0}, 0.0004, 0},
  };
  for (const auto& c : cases) {
    const std::string host_bytes = host::stats_report(c.previous, c.current, c.seconds, c.backlog);
    const std::string typed = status_payload(status_report_for(
        c.current.frames - c.previous.frames, c.current.dropped - c.previous.dropped,
        c.current.bytes - c.previous.bytes, c.seconds, c.backlog));
    EXPECT_EQ(typed, host_bytes);
    const StatusReport back = read_status(span_of(host_bytes));
    EXPECT_EQ(status_payload(back), host_bytes) << "read back";
  }
}

TEST(HostParity, DeviceRequestBytes) {
  const struct {
    std::string id, action;
    std::int64_t duration_ms;
    std::string host;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", "camera_snapshot", 5000, "STUDY-PC"},
      {"0123456789abcdef0123456789abcdef", "microphone_clip", 200, "b\xC3\xBCro"},
      {"x", "microphone_clip", 60000, "host"},
      {"x", "camera_snapshot", -7, "\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x96\xA5"},
      {"", "", 10001, "bad \xFF byte"},
  };
  for (const auto& c : cases) {
    const std::string host_bytes =
        host::device_request_payload(c.id, c.action, c.duration_ms, c.host);
    EXPECT_EQ(device_request_payload({c.id, c.action, c.duration_ms, c.host}), host_bytes);
    const DeviceRequest back = read_device_request(span_of(host_bytes));
    EXPECT_EQ(device_request_payload(back), host_bytes) << "read back";
  }
}

std::vector<unsigned char> with_length(std::string_view metadata, std::string_view media,
                                       std::uint32_t length) {
  std::vector<unsigned char> out{
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  out.insert(out.end(), metadata.begin(), metadata.end());
  out.insert(out.end(), media.begin(), media.end());
  return out;
}

std::vector<unsigned char> with_length(std::string_view metadata, std::string_view media) {
  return with_length(metadata, media, static_cast<std::uint32_t>(metadata.size()));
}

TEST(HostParity, DeviceDataReadsAsTheHostUnpacksIt) {
  const std::vector<std::vector<unsigned char>> payloads{
      device_data_payload({"ab", "camera_snapshot", "image/jpeg", span_of("\xFF\xD8\xFF\xD9")}),
      with_length(R"({"id":7,"action":null,"mime":["a"],"extra":{}})", "media"),
      with_length(R"({})", "m"),
      with_length("{\"id\":\"\xC3\xA9\"}", "m"),
      {0, 0, 0},
      with_length("{", "m"),
      with_length(std::string(8193, ' '), "m"),
      with_length(R"({"id":"a"})", "", 11),
      with_length(R"([1,2,3])", "m"),
      with_length(R"({"id":})", "m"),
      with_length(R"({"id":"a"})", ""),
  };
  for (const auto& payload : payloads) {
    const std::string host_view = outcome([&] {
      const auto unpacked = host::unpack_device_media(payload);
      return fmt::format("{}|{}|{}|{}", text_member(unpacked.metadata, "id").value_or(""),
                         text_member(unpacked.metadata, "action").value_or(""),
                         text_member(unpacked.metadata, "mime").value_or(""),
                         unpacked.media.size());
    });
    const std::string typed = outcome([&] {
      const DeviceData data = read_device_data(payload);
      return fmt::format("{}|{}|{}|{}", data.id, data.action, data.mime, data.media.size());
    });
    EXPECT_EQ(typed, host_view);
  }
}

TEST(HostParity, ClipboardTextBytesAndReading) {
  // Texts within the clipboard's limits, where its payload is the plain encoding.
  const std::string texts[] = {
      "abc",
      "",
      "\xC3\xA9t\xC3\xA9",
      "\xF0\x9F\x98\x80",
      "tab\tquote\"back\\slash\x01",
      "bad \xFF\xFE bytes",
      std::string(16384, 'x'),
  };
  for (const auto& text : texts) {
    EXPECT_EQ(clipboard_text_payload(text), desktop::clipboard_payload(text)) << text.size();
  }
  const std::string payloads[] = {
      R"({"text":"hi"})",
      R"({"text":null})",
      R"({})",
      R"({"text":3.5})",
      R"({"text":{"b":"\u00e9","a":[1,null]}})",
      R"({"text":")" + std::string(20000, 'y') + R"("})",
      "not json",
      "[\"text\"]",
      "",
  };
  for (const auto& payload : payloads) {
    const std::string desktop_view =
        outcome([&] { return desktop::clipboard_text_from_payload(payload); });
    const std::string typed = outcome([&] {
      return app::cut_code_points(read_clipboard_text(span_of(payload)).text,
                                  desktop::MAX_CLIPBOARD_CHARS);
    });
    EXPECT_EQ(typed, desktop_view) << payload.substr(0, 40);
  }
}

// Every call that reaches the system side, in order, as text.
class Injections : public platform::InputInjector {
 public:
  std::vector<std::string> log;
  bool active() const override { return true; }
  // An odd, large monitor, so that a pointer position that differs in any
  // of its first six digits lands on another pixel.
  std::optional<platform::ScreenSize> pointer_area() override {
    return platform::ScreenSize{1000003, 700001};
  }
  void move_pointer(int x, int y) override { log.push_back(fmt::format("move {} {}", x, y)); }
  void button(platform::MouseButton b, bool down) override {
    log.push_back(fmt::format("button {} {}", static_cast<int>(b), down));
  }
  void wheel(int delta) override { log.push_back(fmt::format("wheel {}", delta)); }
  void key(int code, bool down) override { log.push_back(fmt::format("key {} {}", code, down)); }
  void unicode_text(std::u16string_view units) override {
    std::string line = "text";
    for (const char16_t unit : units) line += fmt::format(" {:04x}", static_cast<unsigned>(unit));
    log.push_back(line);
  }
};

// What the host does with one MSG_INPUT object today: remember, then inject.
std::vector<std::string> through_desktop(const std::string& payload, desktop::HeldInputSet& held) {
  Injections injections;
  desktop::WindowsInput input(injections);
  try {
    const auto event = nlohmann::json::parse(payload);
    desktop::remember_held(held, event);
    input.dispatch(event);
  } catch (const desktop::InputError& e) {
    injections.log.push_back(std::string("error: ") + e.what());
  }
  return injections.log;
}

// The same from the typed event: the held pair it names, then the injector
// member its kind calls.
std::vector<std::string> through_typed(const std::string& payload, desktop::HeldInputSet& held) {
  Injections injections;
  desktop::WindowsInput input(injections);
  try {
    const InputEvent event = read_input_event(span_of(payload));
    const auto hold = [&held](desktop::HeldInput::Kind kind, std::string value, bool down) {
      const desktop::HeldInput pair{kind, std::move(value)};
      if (down) {
        held.insert(pair);
      } else {
        held.erase(pair);
      }
    };
    if (const auto* e = std::get_if<PointerEvent>(&event)) input.pointer(e->x, e->y);
    if (const auto* e = std::get_if<ButtonEvent>(&event)) {
      hold(desktop::HeldInput::Kind::button, e->button, e->down);
      input.button(e->button, e->down);
    }
    if (const auto* e = std::get_if<WheelEvent>(&event)) input.wheel(e->delta);
    if (const auto* e = std::get_if<KeyEvent>(&event)) {
      hold(desktop::HeldInput::Kind::key, e->key, e->down);
      input.virtual_key(e->key, e->down);
    }
    if (const auto* e = std::get_if<KeycodeEvent>(&event)) {
      hold(desktop::HeldInput::Kind::keycode, std::to_string(e->code), e->down);
      input.virtual_key_code(e->code, e->down);
    }
    if (const auto* e = std::get_if<TextEvent>(&event)) input.text(e->text);
  } catch (const InputError& e) {
    injections.log.push_back(std::string("error: ") + e.what());
  }
  return injections.log;
}

TEST(HostParity, InputEventsInjectAndHoldAsTheHostDoes) {
  std::string long_text;
  for (int i = 0; i < 520; ++i) long_text += i % 2 ? "\xF0\x9F\x98\x80" : "a";
  // Events in one sequence, so that presses and releases meet in the held set.
  const std::vector<std::string> events{
      R"({"event":"pointer","x":0.5,"y":0.5})",
      R"({"event":"pointer","x":0.123456789,"y":"0.987654321"})",
      R"({"event":"pointer","x":" +1e-3 ","y":true})",
      R"({"event":"pointer","x":2,"y":-0.3})",
      R"({"event":"pointer","x":"1e400"})",
      R"({"event":"pointer","x":"abc"})",
      R"({"event":"pointer","x":0.1,"y":null})",
      R"({"event":"pointer","x":[1]})",
      R"({"event":"pointer"})",
      R"({"event":"button","down":true})",
      R"({"event":"button","button":"right","down":1})",
      R"({"event":"button","button":"middle","down":"no"})",
      R"({"event":"button","button":"middle","down":0})",
      R"({"event":"button","button":"Left","down":true})",
      R"({"event":"button","button":null,"down":[0]})",
      R"({"event":"button","button":{"z":1,"a":2},"down":{"k":0}})",
      R"({"event":"wheel","delta":5000})",
      R"({"event":"wheel","delta":-119.9})",
      R"({"event":"wheel","delta":"-240"})",
      R"({"event":"wheel","delta":" 77 "})",
      R"({"event":"wheel","delta":"1.5"})",
      R"({"event":"wheel","delta":true})",
      R"({"event":"wheel","delta":-1e300})",
      R"({"event":"wheel","delta":"-99999999999999999999"})",
      R"({"event":"keycode","code":65,"down":true})",
      R"({"event":"keycode","code":"65","down":false})",
      R"({"event":"keycode","code":254.7,"down":true})",
      R"({"event":"keycode","code":0,"down":true})",
      R"({"event":"keycode","code":300,"down":true})",
      R"({"event":"keycode","code":18446744073709551615,"down":true})",
      R"({"event":"keycode","code":"0x41","down":true})",
      R"({"event":"keycode","code":"12.5"})",
      R"({"event":"keycode","down":true})",
      R"({"event":"key","key":"ENTER","down":true})",
      R"({"event":"key","key":"enter","down":false})",
      R"({"event":"key","key":"PageDown","down":null})",
      R"({"event":"key","key":"f5","down":true})",
      R"({"event":"key","key":"BAC\u212aSPACE","down":true})",
      R"({"event":"key","key":12,"down":""})",
      R"({"event":"text","text":"a\u00e9\ud83d\ude00"})",
      R"({"event":"text","text":")" + long_text + R"("})",
      R"({"event":"text","text":["x",1]})",
      R"({"event":"text"})",
      R"({"event":"scroll","delta":120})",
      R"({"event":7,"x":"abc"})",
      R"({"x":0.5})",
  };
  desktop::HeldInputSet held_desktop, held_typed;
  for (const auto& event : events) {
    EXPECT_EQ(through_typed(event, held_typed), through_desktop(event, held_desktop)) << event;
    EXPECT_EQ(held_typed, held_desktop) << event;
  }
  EXPECT_FALSE(held_desktop.empty()) << "the sequence leaves keys held, so the sets are compared";
}

TEST(HostParity, OutgoingFileResolvesAsTheHostDoes) {
  test::TempDir dir;
  test::write_file(dir / "a.txt", "hello");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "a.txt", dir / "link");
  std::ofstream(dir / "huge").close();
  fs::resize_file(dir / "huge", MAX_FILE_BYTES + 1);
  for (const char* given : {"a.txt", "sub/../a.txt", "link", "sub", "huge", "missing"}) {
    const auto view = [](const auto& file) {
      return fmt::format("{}|{}|{}|{}", file.path.string(), file.name, file.size, file.sha256);
    };
    const std::string host_view =
        outcome([&] { return view(host::resolve_outgoing_file(dir / given)); });
    const std::string typed = outcome([&] { return view(resolve_outgoing_file(dir / given)); });
    EXPECT_EQ(typed, host_view) << given;
  }
}

}  // namespace
}  // namespace tqr::protocol
