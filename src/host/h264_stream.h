#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/client_record.h"
#include "platform/screen.h"
#include "video/capture.h"
#include "video/ffmpeg.h"

namespace tqr::host {

class ClientConnection;

// The drop and bitrate rules are video::H264RateControl's (video/h264_rate_control.h).
inline constexpr double H264_OUTPUT_TIMEOUT_SECONDS = 5.0;
inline constexpr std::size_t H264_READ_BYTES = 262144;
inline constexpr std::size_t H264_OUTPUT_LIMIT = 8388608;

// When one access unit was read from the encoder, handed to the connection and
// accepted by it; for measurements.
struct AccessUnitTiming {
  std::chrono::steady_clock::time_point read;     // its last bytes came from the encoder
  std::chrono::steady_clock::time_point written;  // the connection accepted the message
  std::size_t bytes = 0;
  bool key = false;
};

// What the H.264 stream of one client needs from the host.
struct H264StreamContext {
  int max_width = 1920;
  // The primary monitor's size in physical pixels (for MSG_VIDEO_MODE).
  std::function<std::pair<int, int>()> desktop_size;
  // The primary monitor's rectangle, which the encoder grabs. Blocks: it is
  // called on a worker.
  std::function<platform::MonitorRect()> primary_monitor = &video::primary_monitor;
  // Blocking work (stopping the encoder, joining its readers) goes here.
  boost::asio::thread_pool* workers = nullptr;
  // The JPEG stream for the rest of the connection after a fall-back.
  std::function<boost::asio::awaitable<void>()> run_jpeg;
  // What the encoder grabs, for the primary monitor's rectangle.
  std::function<video::GrabInput(const platform::MonitorRect&)> grab_input =
      &video::desktop_grab_input;
  // With both set, and where the system says when the screen changes, the host
  // grabs the changes itself and feeds them to the encoder (PictureFeed); with
  // either empty, or no watch, the encoder grabs on its own ticks.
  std::function<std::unique_ptr<platform::ScreenCapturer>()> make_capturer;
  std::function<std::unique_ptr<platform::ScreenChanges>(std::function<void()>)> make_changes;
  // Called for every access unit sent (measurements); may be empty.
  std::function<void(const AccessUnitTiming&)> on_sent;
};

// "client-video" for a client that negotiated H.264: runs FFmpeg encoder
// passes, one access unit per MSG_H264_FRAME, drops non-key units while the
// connection is backed up and moves down (and back up) the bitrate ladder, by
// the rules of video::H264RateControl: a step restarts the encoder at the new
// rate; at the bottom rung under loss the encoder keeps running and units keep
// being dropped. Fed by the host (PictureFeed; libx264 only), the encoder
// takes each change as it comes, up to 60 a second; grabbing on its own ticks, it grabs 60
// pictures a second while it keeps up with them and is restarted at 30 when it
// does not (video::H264CaptureRate). Units
// are written while the encoder's next ones are read, so
// the ones still being written count in the backlog that decides the drops.
// Any failure of the H.264 stream is logged, MSG_VIDEO_MODE "jpeg" is sent and
// the JPEG stream runs for the rest of the connection. Ends only when
// cancelled, when a send fails, or when the JPEG stream ends.
boost::asio::awaitable<void> stream_video(ClientConnection& connection, StreamTotals& totals,
                                          H264StreamContext& context);

}  // namespace tqr::host
