/*
 * Turns each message the host sends during a run into an effect on the viewer's side. JPEG
 * pictures are decoded within the call, while H.264 access units are fed to a decoder that hands
 * its pictures back through a callback; both end at the same frame callback. One flag, set from
 * the negotiation and changed by video mode messages, decides whether H.264 is accepted at all. An
 * incoming file passes through meta, chunks and complete in that order, and its object exists only
 * between the first and the last.
 */
#include "viewer/receiver.h"

#include <algorithm>

#include "app/latency_trace.h"
#include "app/log.h"
#include "app/text.h"
#include "desktop/clipboard.h"
#include "protocol/file_transfer.h"
#include "video/viewer_decoder.h"
#include "viewer/outgoing_files.h"
#include "viewer/periodic.h"
#include "viewer/session_errors.h"

namespace tqr::viewer {

using Json = nlohmann::ordered_json;

ViewerReceiver::ViewerReceiver(ReceiverContext context)
    : c_(std::move(context)), h264_expected_(c_.h264_chosen) {
  jpeg_.set_limit(c_.screen_width, c_.screen_height);
  // FFmpeg starts while the host starts its encoder, not after the first
  // picture has come: the first picture shows that much sooner.
  if (h264_expected_) start_decoder();
}

ViewerReceiver::~ViewerReceiver() {
  close_decoder();
  abort_incoming();
}

void ViewerReceiver::on_frame(std::span<const unsigned char> jpeg) {
  app::trace_stage("received");
  std::shared_ptr<const ViewerFrame> frame;
  try {
    frame = jpeg_.decode(jpeg);
    app::trace_stage("decoded");
  } catch (const ConnectionError& e) {
    // One damaged picture is not worth the connection; the next one replaces it.
    spdlog::debug("Viewer skipped a frame: {}", e.what());
    // Only a ConnectionError from decoding is swallowed; the frame callback is called outside the
    // try, so what it throws still reaches the caller.
    return;
  }
  if (c_.frames) c_.frames(std::move(frame), c_.hello);
}

void ViewerReceiver::on_h264_frame(std::span<const unsigned char> access_unit) {
  app::trace_stage("received");
  if (!h264_expected_) {
    throw ConnectionError("ConnectionError", "Remote sent H.264 without negotiating it");
  }
  // Does nothing when the decoder already runs, as it normally does since the constructor or the
  // mode change.
  start_decoder();
  decoder_->feed(access_unit);
}

void ViewerReceiver::start_decoder() {
  if (decoder_) return;
  // The callback holds its own copies of these two and never touches this receiver's members.
  auto frames = c_.frames;
  auto hello = c_.hello;
  // Pictures over the largest screen are skipped (libavcodec already refuses
  // what would not fit its own limit); the window gets pooled buffers, written
  // once by the conversion.
  decoder_ = std::make_unique<video::H264ViewerDecoder>(
      [frames, hello, pool = FramePool()](const video::DecodedPicture& picture) mutable {
        if (picture.width() > MAX_FRAME_WIDTH || picture.height() > MAX_FRAME_HEIGHT) {
          spdlog::debug("Viewer skipped a decoded picture of {}x{}", picture.width(),
                        picture.height());
          return;
        }
        auto frame = pool.take(picture.width(), picture.height());
        picture.write_bgrx(frame->pixels.data(), frame->stride());
        app::trace_stage("decoded");
        if (frames) frames(std::move(frame), hello);
      });
  decoder_->start();
}

void ViewerReceiver::on_video_mode(protocol::VideoMode mode) {
  const std::string codec = app::lower_case(mode.codec);
  if (codec == "h264") {
    // A host may switch only to what this run offered.
    if (!c_.h264_offered) {
      throw ConnectionError("ProtocolError",
                            "Remote switched to H.264, which this viewer did not offer");
    }
    // Set before the decoder starts, so the access units that follow pass the check in
    // on_h264_frame().
    h264_expected_ = true;
    start_decoder();
  } else if (codec == "jpeg") {
    // A new mode may announce a larger screen (another monitor).
    if (mode.width > c_.screen_width || mode.height > c_.screen_height) {
      // The limit only grows, each side on its own and up to the maximum: at 1920x1080, a mode of
      // 2560x1024 gives 2560x1080 if the maxima allow it. The comparison is done in 64 bits, so
      // the cast to int comes after the clamp.
      c_.screen_width = static_cast<int>(std::min<std::int64_t>(
          std::max<std::int64_t>(mode.width, c_.screen_width), MAX_FRAME_WIDTH));
      c_.screen_height = static_cast<int>(std::min<std::int64_t>(
          std::max<std::int64_t>(mode.height, c_.screen_height), MAX_FRAME_HEIGHT));
      jpeg_.set_limit(c_.screen_width, c_.screen_height);
    }
    h264_expected_ = false;
    close_decoder();
  }
}

void ViewerReceiver::on_clipboard_text(protocol::ClipboardText message) {
  std::string text = desktop::received_clipboard_text(message);
  // An empty text is not handed over, so it does not displace a newer item waiting in the periodic
  // loop.
  if (text.empty()) return;
  c_.periodic.received_text(std::move(text));
}

void ViewerReceiver::on_clipboard_image(std::span<const unsigned char> png) {
  // The loop handles the picture later on its own thread, so it gets its own copy of the bytes.
  c_.periodic.received_picture(std::vector<std::uint8_t>(png.begin(), png.end()));
}

void ViewerReceiver::on_ping(std::span<const unsigned char> payload) {
  const auto stamp = protocol::ping_seconds(payload);
  if (!stamp) return;  // not an echo of this viewer's ping
  // A stamp of 12.000 s read at 12.045 s gives 45 ms; a stamp ahead of the clock counts as 0.
  const double latency = std::max(0.0, (monotonic_seconds() - *stamp) * 1000.0);
  if (c_.latency) c_.latency(latency);
}

void ViewerReceiver::on_status(protocol::StatusReport report) {
  std::string text = fmt::format("{} - {:.1f} fps, {:.1f} Mbit/s", c_.host_label, report.fps,
                                 static_cast<double>(report.bitrate_kbps) / 1000.0);
  if (report.dropped != 0) text += fmt::format(", {} dropped", report.dropped);
  c_.progress(text);
}

void ViewerReceiver::on_file_meta(protocol::FileMeta meta) {
  incoming_ = std::make_unique<protocol::IncomingFile>(meta, c_.incoming_folder);
  c_.progress("Receiving file: " + incoming_->name());
}

void ViewerReceiver::on_file_chunk(std::span<const unsigned char> chunk) {
  // Needs a file opened by on_file_meta(); receiving_file() tells the caller whether there is one.
  incoming_->write(chunk);
  c_.progress(
      "Receiving " + incoming_->name() + ": " +
      std::to_string(incoming_->received() * 100 / std::max<std::uint64_t>(incoming_->size(), 1)) +
      "%");
}

void ViewerReceiver::on_file_complete(protocol::FileComplete complete) {
  // If finish() throws, incoming_ stays set and abort_incoming() can still discard the file.
  const auto saved = incoming_->finish(complete.id);
  incoming_.reset();
  c_.progress("File saved: " + app::path_to_utf8(saved));
}

void ViewerReceiver::on_file_status(protocol::FileStatus status) {
  // Any other state leaves the entry in the list, where a later run can send it again.
  if (status.state == "complete" && c_.outgoing) c_.outgoing->saved(status.id);
  c_.progress(status.message.empty() ? "File transfer updated" : status.message);
}

void ViewerReceiver::check_decoder() {
  if (decoder_) decoder_->check_health();
}

void ViewerReceiver::close_decoder() {
  if (!decoder_) return;
  try {
    decoder_->close();
  } catch (const std::system_error& e) {
    app::log_error_details(spdlog::level::warn, "Could not cleanly close the local video decoder",
                           e);
  }
  // With the pointer empty, a later switch back to H.264 builds a new decoder.
  decoder_.reset();
}

void ViewerReceiver::abort_incoming() noexcept {
  if (!incoming_) return;
  incoming_->abort();
  // The run's end says why; this says what it cost.
  try {
    // Formatting can throw, and an exception leaving this noexcept function would end the process.
    spdlog::warn("Viewer discarded the incomplete file {} ({} of {} bytes received)",
                 incoming_->name(), incoming_->received(), incoming_->size());
  } catch (...) {
  }
  incoming_.reset();
}

}  // namespace tqr::viewer
