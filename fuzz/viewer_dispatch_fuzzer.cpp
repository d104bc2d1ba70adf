// A viewer's side of a session: the stream a host sends, cut into messages
// with the viewer's limits, judged and decoded by dispatch(), and the files it
// sends written into a scratch incoming folder the way the viewer's receiver
// writes them (metadata and its name rules, chunks, completion with the
// checksum). The first byte picks how messages are found: bit 0 clear, the
// frame decoder on the rest of the input (what the viewer runs); bit 0 set,
// records of a type byte, a 2-byte big-endian length and that many bytes
// handed to dispatch() directly, so its own judging of types, lengths and file
// order is reached for lengths the frame decoder would stop at.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "desktop/clipboard.h"
#include "fuzz_check.h"
#include "protocol/dispatch.h"
#include "protocol/file_transfer.h"
#include "protocol/frame.h"
#include "protocol/text.h"

using namespace tqr::protocol;

namespace {

// One folder per process: parallel fuzzing jobs must not see each other's files.
const std::filesystem::path& incoming_folder() {
  static const std::filesystem::path folder = [] {
    std::random_device random;
    auto path = std::filesystem::temp_directory_path() /
                ("tqr-viewer-dispatch-fuzz-" + std::to_string(random()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class FuzzViewer final : public ViewerMessageHandler<void> {
 public:
  ~FuzzViewer() override { abort_incoming(); }

  std::uint8_t last_type = 0;  // of the message last handed over

  bool receiving_file() const override { return incoming_ != nullptr; }
  void on_frame(std::span<const unsigned char>) override { last_type = MSG_FRAME; }
  void on_h264_frame(std::span<const unsigned char>) override { last_type = MSG_H264_FRAME; }
  void on_video_mode(VideoMode mode) override {
    last_type = MSG_VIDEO_MODE;
    FUZZ_CHECK(is_valid_utf8(mode.codec));
  }
  void on_clipboard_text(ClipboardText message) override {
    last_type = MSG_CLIPBOARD;
    const std::string text = tqr::desktop::received_clipboard_text(message);
    FUZZ_CHECK(text.size() <= message.text.size());
  }
  void on_clipboard_image(std::span<const unsigned char>) override {
    last_type = MSG_CLIPBOARD_IMAGE;
  }
  void on_ping(std::span<const unsigned char> payload) override {
    last_type = MSG_PING;
    FUZZ_CHECK(ping_seconds(payload).has_value() == (payload.size() == PING_PAYLOAD_BYTES));
  }
  void on_status(StatusReport) override { last_type = MSG_STATUS; }
  void on_file_meta(FileMeta meta) override {
    last_type = MSG_FILE_META;
    FUZZ_CHECK(!incoming_);
    // The name rules: one plain name in the incoming folder, nothing above it.
    FUZZ_CHECK(!meta.name.empty() && meta.name != "." && meta.name != "..");
    FUZZ_CHECK(meta.name.find('/') == std::string::npos);
    FUZZ_CHECK(meta.name.find('\\') == std::string::npos);
    FUZZ_CHECK(meta.name.find('\0') == std::string::npos);
    FUZZ_CHECK(meta.name.size() <= MAX_INCOMING_NAME_UNITS);
    FUZZ_CHECK(is_valid_utf8(meta.name));
    FUZZ_CHECK(meta.id.size() == 32 && is_lower_hex(meta.id));
    FUZZ_CHECK(meta.sha256.size() == 64 && is_lower_hex(meta.sha256));
    FUZZ_CHECK(meta.size <= MAX_FILE_BYTES);
    incoming_ = std::make_unique<IncomingFile>(meta, incoming_folder());
    FUZZ_CHECK(incoming_->partial().parent_path() == incoming_folder());
    FUZZ_CHECK(incoming_->destination().parent_path() == incoming_folder());
    FUZZ_CHECK(std::filesystem::exists(incoming_->partial()));
  }
  void on_file_chunk(std::span<const unsigned char> chunk) override {
    last_type = MSG_FILE_CHUNK;
    FUZZ_CHECK(incoming_);
    const std::uint64_t before = incoming_->received();
    try {
      incoming_->write(chunk);
    } catch (const FileTransferError&) {
      // Refused whole: nothing of it was written.
      FUZZ_CHECK(incoming_->received() == before);
      throw;
    }
    FUZZ_CHECK(incoming_->received() == before + chunk.size());
    FUZZ_CHECK(incoming_->received() <= incoming_->size());
  }
  void on_file_complete(FileComplete complete) override {
    last_type = MSG_FILE_COMPLETE;
    FUZZ_CHECK(incoming_);
    const std::uint64_t size = incoming_->size();
    const auto saved = incoming_->finish(complete.id);
    incoming_.reset();
    FUZZ_CHECK(saved.parent_path() == incoming_folder());
    FUZZ_CHECK(std::filesystem::file_size(saved) == size);
    std::filesystem::remove(saved);
  }
  void on_file_status(FileStatus status) override {
    last_type = MSG_FILE_STATUS;
    FUZZ_CHECK(is_valid_utf8(status.message));
  }
  void on_keepalive() override { last_type = MSG_KEEPALIVE; }

  void abort_incoming() noexcept {
    if (incoming_) incoming_->abort();
    incoming_.reset();
  }

 private:
  std::unique_ptr<IncomingFile> incoming_;
};

// Hands `message` over as the viewer's receive loop does; false once the run
// would end (the loop ends at the first error).
bool deliver(const Message& message, FuzzViewer& viewer) {
  viewer.last_type = 0;
  try {
    dispatch(message, viewer);
  } catch (const std::exception&) {
    return false;
  }
  // A message got through only to the member of its type, within the
  // viewer's limit for it.
  const auto limit = payload_limit(Receiver::viewer, message.type);
  FUZZ_CHECK(limit.has_value() && message.payload.size() <= *limit);
  FUZZ_CHECK(viewer.last_type == message.type);
  return true;
}

std::vector<Message> framed(std::span<const unsigned char> stream) {
  std::vector<Message> messages;
  FrameDecoder decoder(Receiver::viewer);
  decoder.feed(stream);
  while (auto m = decoder.next()) messages.push_back(std::move(*m));
  return messages;
}

std::vector<Message> records(std::span<const unsigned char> input) {
  std::vector<Message> messages;
  std::size_t at = 0;
  while (input.size() - at >= 3) {
    Message m;
    m.type = input[at];
    const std::size_t length = std::size_t{input[at + 1]} << 8 | input[at + 2];
    at += 3;
    const std::size_t taken = std::min(length, input.size() - at);
    m.payload.assign(input.begin() + static_cast<std::ptrdiff_t>(at),
                     input.begin() + static_cast<std::ptrdiff_t>(at + taken));
    at += taken;
    messages.push_back(std::move(m));
  }
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const unsigned char> rest(data + 1, size - 1);
  const auto messages = (data[0] & 1) ? records(rest) : framed(rest);
  {
    FuzzViewer viewer;
    for (const auto& message : messages) {
      if (!deliver(message, viewer)) break;
    }
    // The run ends here; the receiver deletes a half-received file.
  }
  // Nothing partial is ever left behind.
  FUZZ_CHECK(std::filesystem::is_empty(incoming_folder()));
  return 0;
}
