#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "host/client_tasks.h"
#include "video/ffmpeg.h"

namespace tqr::host {

class ClientConnection;

inline constexpr double H264_OUTPUT_TIMEOUT_SECONDS = 5.0;
inline constexpr std::size_t STREAM_BACKLOG_LIMIT = 524288;
inline constexpr double BITRATE_REVIEW_SECONDS = 4.0;
inline constexpr double BITRATE_DOWN_LOSS = 0.04;
inline constexpr double BITRATE_UP_SECONDS = 20.0;
inline constexpr std::size_t H264_READ_BYTES = 262144;
inline constexpr std::size_t H264_OUTPUT_LIMIT = 8388608;
inline constexpr std::uint64_t BITRATE_REVIEW_MIN_FRAMES = 10;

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
  // The primary monitor's size in physical pixels.
  std::function<std::pair<int, int>()> desktop_size;
  // Blocking work (stopping the encoder, joining its readers) goes here.
  boost::asio::thread_pool* workers = nullptr;
  // The JPEG stream for the rest of the connection after a fall-back.
  std::function<boost::asio::awaitable<void>()> run_jpeg;
  // What the encoder grabs, for a primary screen of the given size.
  std::function<video::GrabInput(int, int)> grab_input = &video::desktop_grab_input;
  // Called for every access unit sent (measurements); may be empty.
  std::function<void(const AccessUnitTiming&)> on_sent;
};

// "client-video" for a client that negotiated H.264: runs FFmpeg encoder
// passes, one access unit per MSG_H264_FRAME, drops non-key units while the
// connection is backed up and moves down (and back up) the bitrate ladder.
// Any failure of the H.264 stream is logged, MSG_VIDEO_MODE "jpeg" is sent and
// the JPEG stream runs for the rest of the connection. Ends only when
// cancelled, when a send fails, or when the JPEG stream ends.
//
// Stepping back up: the review windows since the pass began, or since the
// last window with any dropped unit, are added up; once they cover 20 s the
// pass ends one rung up. At the top rung there is nowhere to go and the
// encoder is left running.
boost::asio::awaitable<void> stream_video(ClientConnection& connection, StreamTotals& totals,
                                          H264StreamContext& context);

}  // namespace tqr::host
