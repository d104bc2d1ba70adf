/*
 * Tests the path a photo or sound clip takes from a device to a file on the host. A table entry is
 * created for one connection, replies are matched to it by id and connection, and the media is
 * then checked and written under a name built from time, device and capability. The small builders
 * at the top make payloads with just enough structure to pass or fail those checks. The later
 * tests reuse one request id throughout, so their steps depend on the state that earlier steps
 * left behind.
 */
#include "host/device_media.h"

#include <gtest/gtest.h>

#include <cstring>

#include "protocol/messages.h"
#include "support/temp_dir.h"

namespace tqr::host {
namespace {

namespace fs = std::filesystem;

// Lays out a payload as a four-byte length, most significant byte first, then the metadata, then
// the media. With 300 bytes of metadata the length bytes are 00 00 01 2C.
std::vector<unsigned char> packed(const std::string& metadata,
                                  const std::vector<unsigned char>& media,
                                  std::optional<std::uint32_t> declared = std::nullopt) {
  const std::uint32_t n = declared.value_or(static_cast<std::uint32_t>(metadata.size()));
  std::vector<unsigned char> out{static_cast<unsigned char>(n >> 24),
                                 static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  out.insert(out.end(), metadata.begin(), metadata.end());
  out.insert(out.end(), media.begin(), media.end());
  return out;
}

// Only the start and end markers are real; the filler between them is no picture, so this suits
// container checks but not a decoder. `size` must be at least 4, or the two markers overlap or
// fall outside the buffer.
std::vector<unsigned char> jpeg(std::size_t size = 10) {
  std::vector<unsigned char> out(size, 0x11);
  out[0] = 0xFF;
  out[1] = 0xD8;
  out[size - 2] = 0xFF;
  out[size - 1] = 0xD9;
  return out;
}

// Bytes 4 to 7, between the two tags, stay zero. `size` must be at least 12, because the second
// tag is copied to offsets 8 to 11.
std::vector<unsigned char> wav(std::size_t size = 44) {
  std::vector<unsigned char> out(size, 0);
  std::memcpy(out.data(), "RIFF", 4);
  std::memcpy(out.data() + 8, "WAVE", 4);
  return out;
}

TEST(DeviceMedia, ContainerTests) {
  const auto& camera = *device_capability("camera_snapshot");
  const auto& microphone = *device_capability("microphone_clip");
  // An unknown name gives a null pointer, so the dereferences above hold only for names that are
  // known capabilities.
  EXPECT_EQ(device_capability("screen_recording"), nullptr);
  EXPECT_TRUE(media_container_ok(camera, jpeg()));
  auto bad_end = jpeg();
  bad_end.back() = 0xD8;
  EXPECT_FALSE(media_container_ok(camera, bad_end));
  // One byte cannot hold even the start marker, so the check has to cope with input shorter than
  // what it looks for.
  EXPECT_FALSE(media_container_ok(camera, std::vector<unsigned char>{0xFF}));
  EXPECT_TRUE(media_container_ok(microphone, wav(44)));
  // Both tags are intact here, so length alone decides: 44 bytes pass and 43 do not.
  EXPECT_FALSE(media_container_ok(microphone, wav(43)));
  // 60 bytes is long enough for a clip, which leaves the missing tags as the reason for refusal.
  EXPECT_FALSE(media_container_ok(microphone, jpeg(60)));
}

TEST(DeviceMedia, SafeDeviceNamesAndFileNames) {
  // Each replaced character gets its own underscore, so " / " becomes three, while non-ASCII
  // letters pass through. The "c" is written as \x63 because a hex escape swallows every hex digit
  // after it and would otherwise run on into the letter.
  const struct {
    std::string device;
    std::string safe;
  } cases[] = {
      {"Quest 3S / living room", "Quest_3S___living_room"},
      {"", "device"},
      {"K\xc3\xbc\x63he-\xd0\x9a\xd0\xb2\xd0\xb5\xd1\x81\xd1\x82_\xd9\xa3",
       "K\xc3\xbc\x63he-\xd0\x9a\xd0\xb2\xd0\xb5\xd1\x81\xd1\x82_\xd9\xa3"},
      {"a.b:c\\d", "a_b_c_d"},
      {std::string(70, 'q'), std::string(60, 'q')},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_device_name(c.device), c.safe) << c.device;

  // `tm_year` counts from 1900 and `tm_mon` from 0, so 125 and 0 give 202501 in the name.
  std::tm when{};
  when.tm_year = 125;
  when.tm_mon = 0;
  when.tm_mday = 31;
  when.tm_hour = 14;
  when.tm_min = 22;
  when.tm_sec = 59;
  EXPECT_EQ(media_file_name(when, "Quest", *device_capability("camera_snapshot")),
            "20250131-142259-Quest-camera_snapshot.jpg");
  EXPECT_EQ(media_file_name(when, "Quest", *device_capability("microphone_clip")),
            "20250131-142259-Quest-microphone_clip.wav");
}

TEST(DeviceRequestTable, KeepsThe32NewestAndMatchesTheConnection) {
  DeviceRequestTable table;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  const Json first = table.create("camera_snapshot", "Quest", a);
  EXPECT_EQ(first["state"], "requested");
  EXPECT_EQ(first["message"], "Waiting for permission on the device");
  EXPECT_EQ(first["id"].get<std::string>().size(), 32u);
  EXPECT_TRUE(first["created_at"].get<std::string>().ends_with("+00:00"));

  // The same status is offered twice, first from `b` and then from `a`; only the connection
  // differs, so it alone explains the refusal.
  const protocol::DeviceStatus status{first["id"].get<std::string>(), "prompted", "Look up"};
  try {
    table.record_status(status, DeviceRequestTable::Writer(b));
    ADD_FAILURE() << "another connection's status was taken";
  } catch (const DeviceMediaError& e) {
    EXPECT_STREQ(e.what(), "device status does not match an active request");
  }
  try {
    table.record_status(protocol::DeviceStatus{first["id"].get<std::string>(), "finished", ""},
                        DeviceRequestTable::Writer(a));
    ADD_FAILURE() << "an unknown state was taken";
  } catch (const DeviceMediaError& e) {
    EXPECT_STREQ(e.what(), "invalid device request state");
  }
  // Neither refused status may leave a trace in the entry.
  EXPECT_EQ((*table.status(first["id"].get<std::string>()))["state"], "requested");
  const auto recorded = table.record_status(status, DeviceRequestTable::Writer(a));
  EXPECT_EQ(recorded.state, "prompted");
  EXPECT_EQ((*table.status(first["id"].get<std::string>()))["message"], "Look up");

  // A reply still matches its connection once that connection has gone, and
  // a new connection never takes its place.
  const DeviceRequestTable::Writer gone = a;
  a.reset();
  auto c = std::make_shared<int>(3);
  EXPECT_NO_THROW(table.action_for(first["id"].get<std::string>(), gone));
  EXPECT_THROW(table.action_for(first["id"].get<std::string>(), DeviceRequestTable::Writer(c)),
               DeviceMediaError);

  // With the first request these make exactly 32, so nothing has been pushed out yet.
  for (int i = 0; i < 31; ++i) table.create("microphone_clip", "Quest", b);
  EXPECT_EQ(table.size(), 32u);
  EXPECT_TRUE(table.status(first["id"].get<std::string>()));
  table.create("microphone_clip", "Quest", b);  // the 33rd pushes out the first
  EXPECT_EQ(table.size(), 32u);
  EXPECT_FALSE(table.status(first["id"].get<std::string>()));
}

TEST(StoreDeviceMedia, SavesCheckedMediaUnderFreeNames) {
  test::TempDir dir;
  DeviceRequestTable table;
  auto writer = std::make_shared<int>(0);
  auto other = std::make_shared<int>(0);
  const DeviceRequestTable::Writer w = writer;
  const std::string id = table.create("camera_snapshot", "Quest 3S", writer)["id"];
  auto meta = [&](const std::string& action, const std::string& mime) {
    return Json{{"id", id}, {"action", action}, {"mime", mime}}.dump();
  };
  // Each row spoils one thing and expects its own message. The "other action" row is a consistent
  // WAV payload, wrong only against the action that was requested.
  const struct {
    const char* what;
    std::vector<unsigned char> payload;
    DeviceRequestTable::Writer from;
    std::string error;
  } refused[] = {
      {"other connection", packed(meta("camera_snapshot", "image/jpeg"), jpeg()),
       DeviceRequestTable::Writer(other), "device media does not match an active request"},
      {"unknown id", packed(R"({"id":"0","action":"camera_snapshot","mime":"image/jpeg"})", jpeg()),
       w, "device media does not match an active request"},
      {"other action", packed(meta("microphone_clip", "audio/wav"), wav()), w,
       "device media capability changed"},
      {"other type", packed(meta("camera_snapshot", "image/png"), jpeg()), w,
       "unexpected device media format"},
      {"bad container", packed(meta("camera_snapshot", "image/jpeg"), wav(60)), w,
       "device photo is not a valid JPEG container"},
  };
  for (const auto& c : refused) {
    try {
      store_device_media(table, c.from, "Quest 3S", protocol::read_device_data(c.payload),
                         dir / "device-media");
      ADD_FAILURE() << c.what;
    } catch (const DeviceMediaError& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
    }
  }
  // A refusal comes before the directory is made, and it leaves the request open, so the same id
  // can still be used below.
  EXPECT_FALSE(fs::exists(dir / "device-media"));
  EXPECT_EQ((*table.status(id))["state"], "requested");

  // Two snapshots within one second: the base name, then " (1)" before the extension.
  const auto photo = jpeg(1000);
  // The upper-case type shows that its comparison ignores case. The file name takes the device
  // name passed here, not the one given when the request was created.
  const fs::path one = store_device_media(
      table, w, "Quest 3S / living room",
      protocol::read_device_data(packed(meta("camera_snapshot", "IMAGE/JPEG"), photo)),
      dir / "device-media");
  const fs::path two = store_device_media(
      table, w, "Quest 3S / living room",
      protocol::read_device_data(packed(meta("camera_snapshot", "image/jpeg"), photo)),
      dir / "device-media");
  EXPECT_TRUE(one.filename().string().ends_with("-Quest_3S___living_room-camera_snapshot.jpg"));
  // The first 15 characters are the date and time, as in 20250131-142259. If the clock ticks over
  // between the two saves the names differ anyway and no suffix is expected.
  if (one.filename().string().substr(0, 15) == two.filename().string().substr(0, 15)) {
    EXPECT_EQ(two.filename().string(), one.stem().string() + " (1).jpg");
  }
  EXPECT_EQ(test::read_file(one), std::string(photo.begin(), photo.end()));
  EXPECT_EQ(fs::file_size(two), 1000u);
  std::size_t files = 0;
  // Exactly the two finished files may remain, with no partial one beside them.
  for (const auto& entry : fs::directory_iterator(dir / "device-media")) {
    EXPECT_FALSE(entry.path().string().ends_with(".part"));
    ++files;
  }
  EXPECT_EQ(files, 2u);
  // Both saves used one id, and the entry describes the later one.
  const Json entry = *table.status(id);
  EXPECT_EQ(entry["state"], "complete");
  EXPECT_EQ(entry["message"], "Saved 1000 bytes");
  EXPECT_EQ(entry["path"], two.string());
  EXPECT_EQ(entry["size"], 1000);
}

}  // namespace
}  // namespace tqr::host
