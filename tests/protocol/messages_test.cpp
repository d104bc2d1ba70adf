#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

namespace tqr::protocol {
namespace {

using Limits = std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>;

// The table as a client author reads it: number -> (limit at the host, limit at the viewer).
const std::map<int, Limits> EXPECTED{
    {1, {std::nullopt, 32000000}},
    {2, {std::nullopt, 8388608}},
    {3, {std::nullopt, 8192}},
    {4, {65536, 65536}},
    {5, {12582912, 12582912}},
    {6, {8192, 8192}},
    {16, {8192, std::nullopt}},
    {32, {std::nullopt, 8192}},
    {48, {std::nullopt, std::nullopt}},
    {64, {8192, 8192}},
    {65, {262144, 262144}},
    {66, {8192, 8192}},
    {67, {std::nullopt, 8192}},
    {80, {std::nullopt, std::nullopt}},
    {81, {8192, std::nullopt}},
    {82, {16785412, std::nullopt}},
    {127, {8192, 8192}},
};

TEST(MessageTypes, LimitsPerTypeAndDirection) {
  for (int type = 0; type < 256; ++type) {
    const auto t = static_cast<std::uint8_t>(type);
    const auto it = EXPECTED.find(type);
    const Limits expected = it == EXPECTED.end() ? Limits{} : it->second;
    EXPECT_EQ(payload_limit(Receiver::host, t), expected.first) << "type " << type;
    EXPECT_EQ(payload_limit(Receiver::viewer, t), expected.second) << "type " << type;
    EXPECT_EQ(message_type_info(t) != nullptr, it != EXPECTED.end()) << "type " << type;
  }
}

TEST(MessageTypes, NamesAndConstants) {
  const std::map<std::uint8_t, std::string_view> names{
      {MSG_FRAME, "MSG_FRAME"},
      {MSG_H264_FRAME, "MSG_H264_FRAME"},
      {MSG_VIDEO_MODE, "MSG_VIDEO_MODE"},
      {MSG_CLIPBOARD, "MSG_CLIPBOARD"},
      {MSG_CLIPBOARD_IMAGE, "MSG_CLIPBOARD_IMAGE"},
      {MSG_PING, "MSG_PING"},
      {MSG_INPUT, "MSG_INPUT"},
      {MSG_STATUS, "MSG_STATUS"},
      {MSG_UPDATE_APK, "MSG_UPDATE_APK"},
      {MSG_FILE_META, "MSG_FILE_META"},
      {MSG_FILE_CHUNK, "MSG_FILE_CHUNK"},
      {MSG_FILE_COMPLETE, "MSG_FILE_COMPLETE"},
      {MSG_FILE_STATUS, "MSG_FILE_STATUS"},
      {MSG_DEVICE_REQUEST, "MSG_DEVICE_REQUEST"},
      {MSG_DEVICE_STATUS, "MSG_DEVICE_STATUS"},
      {MSG_DEVICE_DATA, "MSG_DEVICE_DATA"},
      {MSG_KEEPALIVE, "MSG_KEEPALIVE"},
  };
  ASSERT_EQ(names.size(), 17u);  // the constants are 17 distinct numbers
  std::set<int> numbers;
  for (const auto& [type, name] : names) {
    EXPECT_EQ(message_type_name(type), name);
    numbers.insert(type);
  }
  std::set<int> expected_numbers;
  for (const auto& [number, limits] : EXPECTED) expected_numbers.insert(number);
  EXPECT_EQ(numbers, expected_numbers);
  EXPECT_EQ(message_type_name(0), "");
  EXPECT_EQ(message_type_name(200), "");

  EXPECT_EQ(PROTOCOL_VERSION, 1);
  EXPECT_EQ(MAX_CONTROL_PAYLOAD, 8192u);
  EXPECT_EQ(FILE_CHUNK_BYTES, 262144u);
  EXPECT_EQ(MAX_CLIPBOARD_PAYLOAD, 65536u);
  EXPECT_EQ(MAX_CLIPBOARD_IMAGE, 12582912u);
  EXPECT_EQ(MAX_DEVICE_MEDIA_BYTES, 16777216u);
}

}  // namespace
}  // namespace tqr::protocol
