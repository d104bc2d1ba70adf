#include "protocol/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/json_payload.h"
#include "support/bytes.h"

namespace tqr::protocol {
namespace {

using test::bytes_of;

// Short payloads in hex, long ones (the tests at the size limits) by their size.
std::string hex_of(std::span<const unsigned char> bytes) {
  if (bytes.size() > 16) return fmt::format("{} bytes", bytes.size());
  std::string out;
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Records each call as one line. Result void is how a receiver that acts at
// once uses the handlers; Result std::string shows that dispatch hands back
// whatever the member returns (the host's members return awaitables).
template <typename Result>
struct Recording {
  std::vector<std::string> calls;
  bool receiving = false;

  Result record(std::string line) {
    calls.push_back(line);
    if constexpr (!std::is_void_v<Result>) return line;
  }
  Result meta(const FileMeta& m) {
    return record(fmt::format("file_meta {} {} {} {}", m.id, m.name, m.size, m.sha256));
  }
};

template <typename Result = void>
class HostRecorder : public HostMessageHandler<Result>, public Recording<Result> {
 public:
  bool receiving_file() const override { return this->receiving; }
  Result on_input(InputEvent event) override {
    return this->record("input " + input_event_payload(event));
  }
  Result on_clipboard_text(ClipboardText text) override {
    return this->record("clipboard_text " + text.text);
  }
  Result on_clipboard_image(std::span<const unsigned char> png) override {
    return this->record(fmt::format("clipboard_image {}", png.size()));
  }
  Result on_ping(std::span<const unsigned char> payload) override {
    return this->record("ping " + hex_of(payload));
  }
  Result on_keepalive() override { return this->record("keepalive"); }
  Result on_file_meta(FileMeta meta) override { return this->meta(meta); }
  Result on_file_chunk(std::span<const unsigned char> chunk) override {
    return this->record(fmt::format("file_chunk {}", chunk.size()));
  }
  Result on_file_complete(FileComplete complete) override {
    return this->record("file_complete " + complete.id);
  }
  Result on_device_status(DeviceStatus s) override {
    return this->record(fmt::format("device_status {} {} {}", s.id, s.state, s.message));
  }
  Result on_device_data(DeviceData d) override {
    return this->record(
        fmt::format("device_data {} {} {} {}", d.id, d.action, d.mime, hex_of(d.media)));
  }
};

class ViewerRecorder : public ViewerMessageHandler<>, public Recording<void> {
 public:
  bool receiving_file() const override { return receiving; }
  void on_frame(std::span<const unsigned char> jpeg) override {
    record(fmt::format("frame {}", hex_of(jpeg)));
  }
  void on_h264_frame(std::span<const unsigned char> unit) override {
    record(fmt::format("h264_frame {}", hex_of(unit)));
  }
  void on_video_mode(VideoMode m) override {
    record(fmt::format("video_mode {} {}x{}", m.codec, m.width, m.height));
  }
  void on_clipboard_text(ClipboardText text) override { record("clipboard_text " + text.text); }
  void on_clipboard_image(std::span<const unsigned char> png) override {
    record(fmt::format("clipboard_image {}", png.size()));
  }
  void on_ping(std::span<const unsigned char> payload) override {
    record("ping " + hex_of(payload));
  }
  void on_status(StatusReport r) override {
    record(fmt::format("status {} {} {} {}", r.fps, r.dropped, r.bitrate_kbps, r.backlog));
  }
  void on_file_meta(FileMeta m) override { meta(m); }
  void on_file_chunk(std::span<const unsigned char> chunk) override {
    record(fmt::format("file_chunk {}", chunk.size()));
  }
  void on_file_complete(FileComplete complete) override { record("file_complete " + complete.id); }
  void on_file_status(FileStatus s) override {
    record(fmt::format("file_status {} {} {} {}", s.id, s.state, s.message, s.received));
  }
  void on_keepalive() override { record("keepalive"); }
};

// One receiver of either kind behind the same face, so that one table can
// drive both.
struct Receiving {
  std::function<void(const Message&)> dispatch;
  std::vector<std::string>* calls;
  bool* receiving;
};

struct Ends {
  HostRecorder<> host;
  ViewerRecorder viewer;
  Receiving at(Receiver receiver) {
    if (receiver == Receiver::host) {
      return {[this](const Message& m) { protocol::dispatch(m, host); }, &host.calls,
              &host.receiving};
    }
    return {[this](const Message& m) { protocol::dispatch(m, viewer); }, &viewer.calls,
            &viewer.receiving};
  }
};

const std::string FILE_ID = "0123456789abcdef0123456789abcdef";
const std::string FILE_SHA = std::string(64, 'a');

// A valid payload of each type a receiver accepts, with the call it makes.
struct Sample {
  Receiver receiver;
  std::uint8_t type;
  bool receiving_file;
  std::vector<unsigned char> payload;
  std::string call;
};

std::vector<Sample> samples() {
  const auto common = [](Receiver r) {
    return std::vector<Sample>{
        {r, MSG_CLIPBOARD, false, bytes_of(R"({"text":"h\u00e9"})"), "clipboard_text h\xC3\xA9"},
        {r, MSG_CLIPBOARD_IMAGE, false, {0x89, 'P', 'N', 'G'}, "clipboard_image 4"},
        {r, MSG_PING, false, {1, 2, 3}, "ping 010203"},
        {r, MSG_KEEPALIVE, false, bytes_of("ignored"), "keepalive"},
        {r, MSG_FILE_META, false, bytes_of(file_meta_payload(FILE_ID, "dir/a.txt", 3, FILE_SHA)),
         "file_meta " + FILE_ID + " a.txt 3 " + FILE_SHA},
        {r, MSG_FILE_CHUNK, true, bytes_of("abc"), "file_chunk 3"},
        {r, MSG_FILE_COMPLETE, true, bytes_of(file_complete_payload(FILE_ID)),
         "file_complete " + FILE_ID},
    };
  };
  std::vector<Sample> out = common(Receiver::host);
  const std::vector<Sample> host_only{
      {Receiver::host, MSG_INPUT, false, bytes_of(R"({"event":"wheel","delta":"-5000"})"),
       R"(input {"event":"wheel","delta":-1200})"},
      {Receiver::host, MSG_DEVICE_STATUS, false,
       bytes_of(R"({"id":"r1","state":"prompted","message":"Look up"})"),
       "device_status r1 prompted Look up"},
      {Receiver::host, MSG_DEVICE_DATA, false,
       device_data_payload({"r1", "camera_snapshot", "image/jpeg", bytes_of("\xFF\xD8\xFF\xD9")}),
       "device_data r1 camera_snapshot image/jpeg ffd8ffd9"},
  };
  const std::vector<Sample> viewer_only{
      {Receiver::viewer, MSG_FRAME, false, {0xFF, 0xD8, 0xFF, 0xD9}, "frame ffd8ffd9"},
      {Receiver::viewer, MSG_H264_FRAME, false, {0, 0, 0, 1, 9}, "h264_frame 0000000109"},
      {Receiver::viewer, MSG_VIDEO_MODE, false,
       bytes_of(R"({"codec":"jpeg","width":1920,"height":1080})"), "video_mode jpeg 1920x1080"},
      {Receiver::viewer, MSG_STATUS, false,
       bytes_of(R"({"fps":12.5,"dropped":1,"bitrate_kbps":4000,"backlog":77})"),
       "status 12.5 1 4000 77"},
      {Receiver::viewer, MSG_FILE_STATUS, false,
       bytes_of(file_status_payload(FILE_ID, "accepted", "Receiving file", 0)),
       "file_status " + FILE_ID + " accepted Receiving file 0"},
  };
  out.insert(out.end(), host_only.begin(), host_only.end());
  const auto viewer = common(Receiver::viewer);
  out.insert(out.end(), viewer.begin(), viewer.end());
  out.insert(out.end(), viewer_only.begin(), viewer_only.end());
  return out;
}

const char* name_of(Receiver receiver) {
  return receiver == Receiver::host ? "host" : "viewer";
}

TEST(Dispatch, EveryAcceptedTypeReachesItsMemberDecoded) {
  for (const Sample& s : samples()) {
    Ends ends;
    Receiving r = ends.at(s.receiver);
    *r.receiving = s.receiving_file;
    ASSERT_NO_THROW(r.dispatch(Message{s.type, s.payload}))
        << name_of(s.receiver) << " " << message_type_name(s.type);
    EXPECT_EQ(*r.calls, std::vector<std::string>{s.call})
        << name_of(s.receiver) << " " << message_type_name(s.type);
  }
}

TEST(Dispatch, EveryOtherTypeIsRefusedAsUnexpected) {
  const std::map<Receiver, std::string> texts{
      {Receiver::host, "unexpected client message"},
      {Receiver::viewer, "Unexpected message from remote computer"}};
  const auto table = samples();
  for (const Receiver receiver : {Receiver::host, Receiver::viewer}) {
    for (int number = 0; number < 256; ++number) {
      const auto type = static_cast<std::uint8_t>(number);
      const bool sampled = std::any_of(table.begin(), table.end(), [&](const Sample& s) {
        return s.receiver == receiver && s.type == type;
      });
      // The handlers cover exactly what the receiver's limit table accepts.
      EXPECT_EQ(sampled, payload_limit(receiver, type).has_value())
          << name_of(receiver) << " type " << number;
      if (sampled) continue;
      Ends ends;
      Receiving r = ends.at(receiver);
      try {
        r.dispatch(Message{type, {}});
        ADD_FAILURE() << name_of(receiver) << " accepted type " << number;
      } catch (const MessageError& e) {
        EXPECT_EQ(e.kind(), MessageErrorKind::unexpected_type) << number;
        EXPECT_EQ(e.type(), type);
        EXPECT_EQ(e.what(), texts.at(receiver)) << number;
      }
      EXPECT_TRUE(r.calls->empty()) << number;
    }
  }
}

// A payload of exactly `size` bytes of the sample's kind: JSON objects get a
// "pad" member, device data a padded metadata part and media filling the rest,
// raw payloads repeat their first byte.
std::vector<unsigned char> sized(const Sample& s, std::size_t size) {
  const auto pad_object = [](std::string object, std::size_t length) {
    object.pop_back();  // the closing brace
    const std::string member = R"(,"pad":")";
    const std::size_t fill = length - object.size() - member.size() - 2;
    return object + member + std::string(fill, 'p') + "\"}";
  };
  if (s.type == MSG_DEVICE_DATA) {
    const std::size_t media = size - 4 - MAX_CONTROL_PAYLOAD;
    std::vector<unsigned char> out{0, 0, 0x20, 0};  // 8192
    const std::string metadata = pad_object(
        R"({"id":"r1","action":"camera_snapshot","mime":"image/jpeg"})", MAX_CONTROL_PAYLOAD);
    out.insert(out.end(), metadata.begin(), metadata.end());
    out.resize(out.size() + media, 0xFF);
    return out;
  }
  if (!s.payload.empty() && s.payload.front() == '{') {
    return bytes_of(pad_object(std::string(s.payload.begin(), s.payload.end()), size));
  }
  return std::vector<unsigned char>(size, s.payload.front());
}

TEST(Dispatch, LengthAtTheLimitPassesAndOneMoreIsRefused) {
  const std::map<Receiver, std::string> generic{
      {Receiver::host, "client payload too large"},
      {Receiver::viewer, "Remote control message is too large"}};
  // The viewer names the file message it refuses, and the payload that was too large.
  const std::map<std::uint8_t, std::string> viewer_files{
      {MSG_FILE_META, "Invalid incoming file metadata"},
      {MSG_FILE_CHUNK, "Unexpected incoming file chunk"},
      {MSG_FILE_COMPLETE, "Unexpected file completion"},
      {MSG_FILE_STATUS, "Invalid file transfer status"},
      {MSG_FRAME, "Remote frame is too large"},
      {MSG_H264_FRAME, "Remote frame is too large"},
      {MSG_CLIPBOARD, "Clipboard payload is too large"},
      {MSG_CLIPBOARD_IMAGE, "Clipboard image is too large"},
      {MSG_STATUS, "Stream report is too large"},
  };
  for (const Sample& s : samples()) {
    const std::string label =
        std::string(name_of(s.receiver)) + " " + std::string(message_type_name(s.type));
    const std::uint32_t limit = *payload_limit(s.receiver, s.type);
    {
      Ends ends;
      Receiving r = ends.at(s.receiver);
      *r.receiving = s.receiving_file;
      ASSERT_NO_THROW(r.dispatch(Message{s.type, sized(s, limit)})) << label;
      EXPECT_EQ(r.calls->size(), 1u) << label;
    }
    Ends ends;
    Receiving r = ends.at(s.receiver);
    *r.receiving = s.receiving_file;
    try {
      r.dispatch(Message{s.type, sized(s, limit + std::size_t{1})});
      ADD_FAILURE() << label << " accepted one byte over its limit";
    } catch (const MessageError& e) {
      EXPECT_EQ(e.kind(), MessageErrorKind::payload_too_large) << label;
      const bool named = s.receiver == Receiver::viewer && viewer_files.contains(s.type);
      EXPECT_EQ(e.what(), named ? viewer_files.at(s.type) : generic.at(s.receiver)) << label;
    }
    EXPECT_TRUE(r.calls->empty()) << label;
  }
}

TEST(Dispatch, FileMessagesOutOfOrderAreRefusedBeforeTheirPayloadIsRead) {
  // The payloads are not even JSON: the order is judged first.
  const struct {
    Receiver receiver;
    std::uint8_t type;
    bool receiving_file;
    const char* text;
  } cases[] = {
      {Receiver::host, MSG_FILE_META, true, "another incoming file is still active"},
      {Receiver::host, MSG_FILE_CHUNK, false, "file chunk received without metadata"},
      {Receiver::host, MSG_FILE_COMPLETE, false, "file completion received without metadata"},
      {Receiver::viewer, MSG_FILE_META, true, "Invalid incoming file metadata"},
      {Receiver::viewer, MSG_FILE_CHUNK, false, "Unexpected incoming file chunk"},
      {Receiver::viewer, MSG_FILE_COMPLETE, false, "Unexpected file completion"},
  };
  for (const auto& c : cases) {
    Ends ends;
    Receiving r = ends.at(c.receiver);
    *r.receiving = c.receiving_file;
    try {
      r.dispatch(Message{c.type, bytes_of("not json")});
      ADD_FAILURE() << c.text;
    } catch (const MessageError& e) {
      EXPECT_EQ(e.kind(), MessageErrorKind::out_of_order) << c.text;
      EXPECT_EQ(e.what(), std::string(c.text));
    }
    EXPECT_TRUE(r.calls->empty()) << c.text;
  }
}

// What a reader throws for a payload it cannot read: the exception's type is
// told apart by a short name.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const MessageError& e) {
    return std::string("MessageError: ") + e.what();
  } catch (const InputError& e) {
    return std::string("InputError: ") + e.what();
  } catch (const FileTransferError& e) {
    return std::string("FileTransferError: ") + e.what();
  } catch (const DeviceMediaError& e) {
    return std::string("DeviceMediaError: ") + e.what();
  } catch (const JsonPayloadError&) {
    return "parse error";
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "none";
}

TEST(Dispatch, MalformedPayloadsFailWithTheReadersErrorAndCallNothing) {
  const struct {
    Receiver receiver;
    std::uint8_t type;
    std::string payload;
    std::string failure;
  } cases[] = {
      {Receiver::host, MSG_INPUT, "[1]", "MessageError: input payload must be an object"},
      {Receiver::host, MSG_INPUT, "{", "MessageError: input payload must be an object"},
      {Receiver::host, MSG_INPUT, R"({"event":"pointer","x":"abc"})",
       "InputError: input field \"x\" is not a number"},
      {Receiver::host, MSG_CLIPBOARD, "text", "MessageError: clipboard payload is not JSON"},
      {Receiver::viewer, MSG_CLIPBOARD, "\"t\"",
       "MessageError: clipboard payload must be an object"},
      {Receiver::host, MSG_FILE_META, "[]", "MessageError: file metadata must be an object"},
      {Receiver::viewer, MSG_FILE_META, "{,}", "parse error"},
      {Receiver::host, MSG_FILE_META, R"({"id":"ABC","size":1})",
       "FileTransferError: invalid file transfer id"},
      {Receiver::host, MSG_DEVICE_STATUS, "7", "MessageError: device status must be an object"},
      {Receiver::host, MSG_DEVICE_DATA, std::string("\0\0\0\1{", 5),
       "DeviceMediaError: invalid device media metadata size"},
      {Receiver::viewer, MSG_VIDEO_MODE, "null", "MessageError: video mode must be an object"},
      {Receiver::viewer, MSG_STATUS, R"({"fps":"fast"})",
       "MessageError: status member \"fps\" is not a number"},
      {Receiver::viewer, MSG_FILE_STATUS, R"({"received":-1})",
       "MessageError: file status member \"received\" is negative"},
  };
  for (const auto& c : cases) {
    Ends ends;
    Receiving r = ends.at(c.receiver);
    const Message message{c.type, bytes_of(c.payload)};
    EXPECT_EQ(failure_of([&] { r.dispatch(message); }), c.failure) << c.payload;
    EXPECT_TRUE(r.calls->empty()) << c.payload;
  }
}

TEST(Dispatch, PassesOnWhatTheMemberReturns) {
  HostRecorder<std::string> host;
  EXPECT_EQ(dispatch(Message{MSG_PING, {0xAB}}, host), "ping ab");
  EXPECT_EQ(dispatch(Message{MSG_INPUT, bytes_of(R"({"event":"text","text":7})")}, host),
            R"(input {"event":"text","text":"7"})");
  EXPECT_EQ(host.calls.size(), 2u);
}

TEST(AcceptHeader, RefusesFromTheHeaderAlone) {
  const struct {
    Receiver receiver;
    std::uint8_t type;
    std::uint64_t length;
    std::optional<MessageErrorKind> refusal;
  } cases[] = {
      {Receiver::host, MSG_PING, MAX_CONTROL_PAYLOAD, std::nullopt},
      {Receiver::host, MSG_PING, MAX_CONTROL_PAYLOAD + 1, MessageErrorKind::payload_too_large},
      {Receiver::host, MSG_DEVICE_DATA, MAX_DEVICE_DATA_PAYLOAD, std::nullopt},
      {Receiver::viewer, MSG_DEVICE_DATA, 0, MessageErrorKind::unexpected_type},
      {Receiver::viewer, MSG_FRAME, MAX_FRAME_PAYLOAD, std::nullopt},
      {Receiver::viewer, MSG_FRAME, MAX_FRAME_PAYLOAD + 1, MessageErrorKind::payload_too_large},
      // Beyond what a 32-bit length can say: refused, not wrapped round.
      {Receiver::viewer, MSG_KEEPALIVE, (std::uint64_t{1} << 32) + 5,
       MessageErrorKind::payload_too_large},
      {Receiver::host, MSG_FRAME, (std::uint64_t{1} << 32) + 5, MessageErrorKind::unexpected_type},
  };
  for (const auto& c : cases) {
    std::optional<MessageErrorKind> got;
    try {
      accept_header(c.receiver, c.type, c.length);
    } catch (const MessageError& e) {
      got = e.kind();
      EXPECT_EQ(e.type(), c.type);
    }
    EXPECT_EQ(got, c.refusal) << name_of(c.receiver) << " " << int{c.type} << " " << c.length;
  }
}

}  // namespace
}  // namespace tqr::protocol
