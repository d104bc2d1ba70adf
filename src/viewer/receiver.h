#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/dispatch.h"
#include "viewer/frame.h"

namespace tqr::protocol {
class IncomingFile;
}
namespace tqr::video {
class H264ViewerDecoder;
}

// What a connection run does with each message from the host (the twin of
// the host's HostReceiver): pictures to the window, clipboard contents to the
// run's periodic loop, ping echoes to latency, stream reports to the status,
// and incoming files into the incoming folder.
// Thread rule: the run's receive loop; close_decoder from the same thread.
namespace tqr::viewer {

class PeriodicLoop;
class OutgoingFiles;

struct ReceiverContext {
  std::shared_ptr<const nlohmann::ordered_json> hello;  // merged hello and auth_ok
  std::string host_label;                               // the host's name for the status
  bool h264_offered = false;                            // this run's auth line offered it
  bool h264_chosen = false;                             // the host's answer chose it
  FrameCallback frames;
  std::function<void(const std::string&)> progress;
  std::function<void(double milliseconds)> latency;
  PeriodicLoop& periodic;
  std::filesystem::path incoming_folder;
  // The largest picture the host announced (AuthResult::screen_*).
  int screen_width = MAX_FRAME_WIDTH;
  int screen_height = MAX_FRAME_HEIGHT;
  // The session's outgoing files, told which ones the host saved (none: not told).
  OutgoingFiles* outgoing = nullptr;
};

class ViewerReceiver final : public protocol::ViewerMessageHandler<void> {
 public:
  explicit ViewerReceiver(ReceiverContext context);
  ~ViewerReceiver() override;

  bool receiving_file() const override { return incoming_ != nullptr; }
  void on_frame(std::span<const unsigned char> jpeg) override;
  void on_h264_frame(std::span<const unsigned char> access_unit) override;
  void on_video_mode(protocol::VideoMode mode) override;
  void on_clipboard_text(protocol::ClipboardText message) override;
  void on_clipboard_image(std::span<const unsigned char> png) override;
  void on_ping(std::span<const unsigned char> payload) override;
  void on_status(protocol::StatusReport report) override;
  void on_file_meta(protocol::FileMeta meta) override;
  void on_file_chunk(std::span<const unsigned char> chunk) override;
  void on_file_complete(protocol::FileComplete complete) override;
  void on_file_status(protocol::FileStatus status) override;
  void on_keepalive() override {}

  // Throws video::H264DecodeError once the H.264 decoder has failed.
  void check_decoder();
  void close_decoder();
  // Deletes a half-received file.
  void abort_incoming() noexcept;

 private:
  void start_decoder();

  ReceiverContext c_;
  bool h264_expected_;
  JpegDecoder jpeg_;
  std::unique_ptr<video::H264ViewerDecoder> decoder_;
  std::unique_ptr<protocol::IncomingFile> incoming_;
};

}  // namespace tqr::viewer
