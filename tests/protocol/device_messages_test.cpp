#include "protocol/device_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/json_payload.h"
#include "protocol/message_error.h"
#include "protocol/messages.h"
#include "support/bytes.h"

namespace tqr::protocol {
namespace {

using test::bytes_of;
using test::span_of;

// 4-byte big-endian length, metadata, media.
std::vector<unsigned char> framed(const std::string& metadata, std::size_t media_bytes,
                                  std::uint32_t declared) {
  std::vector<unsigned char> out{
      static_cast<unsigned char>(declared >> 24), static_cast<unsigned char>(declared >> 16),
      static_cast<unsigned char>(declared >> 8), static_cast<unsigned char>(declared)};
  out.insert(out.end(), metadata.begin(), metadata.end());
  out.resize(out.size() + media_bytes, 0xD9);
  return out;
}

std::vector<unsigned char> framed(const std::string& metadata, std::size_t media_bytes) {
  return framed(metadata, media_bytes, static_cast<std::uint32_t>(metadata.size()));
}

TEST(DeviceRequest, ClampsTheLengthAndReadsBack) {
  const struct {
    DeviceRequest request;
    const char* payload;
    std::int64_t read_duration;
  } cases[] = {
      {{"ab12", "camera_snapshot", 5000, "Study"},
       R"({"id":"ab12","action":"camera_snapshot","duration_ms":5000,"host":"Study"})",
       5000},
      {{"ab12", "microphone_clip", 200, "Study"},
       R"({"id":"ab12","action":"microphone_clip","duration_ms":1000,"host":"Study"})",
       1000},
      {{"ab12", "microphone_clip", 60000, "B\xC3\xBCro"},
       R"({"id":"ab12","action":"microphone_clip","duration_ms":10000,"host":"B\u00fcro"})",
       10000},
      {{"", "", -5, ""}, R"({"id":"","action":"","duration_ms":1000,"host":""})", 1000},
  };
  for (const auto& c : cases) {
    const std::string payload = device_request_payload(c.request);
    EXPECT_EQ(payload, c.payload);
    DeviceRequest expected = c.request;
    expected.duration_ms = c.read_duration;
    EXPECT_EQ(read_device_request(span_of(payload)), expected) << payload;
  }
  try {
    read_device_request(span_of(R"({"id":"x","duration_ms":"long"})"));
    ADD_FAILURE() << "a duration that is no integer was read";
  } catch (const MessageError& e) {
    EXPECT_EQ(std::string(e.what()), "device request member \"duration_ms\" is not an integer");
  }
}

TEST(DeviceStatus, WritesTheMessageOnlyWhenThereIsOne) {
  const struct {
    DeviceStatus status;
    const char* payload;
  } cases[] = {
      {{"ab12", "prompted", ""}, R"({"id":"ab12","state":"prompted"})"},
      {{"ab12", "error", "Camera busy \xE2\x80\x94 retry"},
       R"({"id":"ab12","state":"error","message":"Camera busy \u2014 retry"})"},
  };
  for (const auto& c : cases) {
    const std::string payload = device_status_payload(c.status);
    EXPECT_EQ(payload, c.payload);
    EXPECT_EQ(read_device_status(span_of(payload)), c.status) << payload;
  }
  // Members of other types read as their JSON text; the table judges them.
  EXPECT_EQ(read_device_status(span_of(R"({"id":5,"state":null})")), (DeviceStatus{"5", "", ""}));
  try {
    read_device_status(span_of("[]"));
    ADD_FAILURE() << "an array was read as a status";
  } catch (const MessageError& e) {
    EXPECT_EQ(e.type(), MSG_DEVICE_STATUS);
    EXPECT_EQ(std::string(e.what()), "device status must be an object");
  }
  EXPECT_THROW(read_device_status(span_of("{")), JsonPayloadError);
}

TEST(DeviceData, PacksMetadataAndMediaAndReadsThemBack) {
  const std::vector<unsigned char> jpeg = bytes_of("\xFF\xD8 picture \xFF\xD9");
  const DeviceData data{"ab12", "camera_snapshot", "image/JPEG", jpeg};
  const std::vector<unsigned char> payload = device_data_payload(data);
  const std::string metadata = R"({"id":"ab12","action":"camera_snapshot","mime":"image/JPEG"})";
  std::vector<unsigned char> expected = framed(metadata, 0);
  expected.insert(expected.end(), jpeg.begin(), jpeg.end());
  EXPECT_EQ(payload, expected);
  const DeviceData read = read_device_data(payload);
  EXPECT_EQ(read, data);
  // The media is a view into the payload, not a copy.
  EXPECT_EQ(read.media.data(), payload.data() + 4 + metadata.size());
}

TEST(DeviceData, RefusesEachBrokenPartInOrder) {
  const std::string meta = R"({"id":"ab12","action":"camera_snapshot","mime":"image/jpeg"})";
  const std::string big_meta = meta.substr(0, meta.size() - 1) + R"(,"pad":")" +
                               std::string(MAX_CONTROL_PAYLOAD - meta.size() - 9, 'p') + "\"}";
  ASSERT_EQ(big_meta.size(), MAX_CONTROL_PAYLOAD);
  const struct {
    const char* name;
    std::vector<unsigned char> payload;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"three bytes", {0, 0, 0}, "device media header is incomplete"},
      {"metadata of one byte", framed("{", 5), "invalid device media metadata size"},
      {"metadata over 8192 bytes", framed(big_meta + " ", 5), "invalid device media metadata size"},
      {"metadata of 8192 bytes", framed(big_meta, 5), nullptr},
      {"metadata cut short", framed(meta, 0, static_cast<std::uint32_t>(meta.size() + 1)),
       "device media metadata is incomplete"},
      {"metadata an array", framed("[1]", 5), "device media metadata must be an object"},
      {"metadata nested too deeply",
       framed(R"({"id":"x","pad":)" + std::string(40, '[') + std::string(40, ']') + "}", 5),
       "JSON nested deeper than 32 levels"},
      {"no media", framed(meta, 0), "invalid device media size"},
      {"16 MiB of media", framed(meta, MAX_DEVICE_MEDIA_BYTES), nullptr},
      {"one byte more", framed(meta, MAX_DEVICE_MEDIA_BYTES + 1), "invalid device media size"},
  };
  for (const auto& c : cases) {
    try {
      const DeviceData data = read_device_data(c.payload);
      EXPECT_EQ(c.error, nullptr) << c.name;
      EXPECT_EQ(data.id, "ab12") << c.name;
    } catch (const DeviceMediaError& e) {
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  EXPECT_THROW(read_device_data(framed("{\"id\"}", 5)), DeviceMediaError);
}

}  // namespace
}  // namespace tqr::protocol
