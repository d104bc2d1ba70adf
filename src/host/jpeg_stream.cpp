#include "host/jpeg_stream.h"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "host/blocking.h"
#include "host/client_connection.h"
#include "host/client_tasks.h"
#include "protocol/messages.h"
#include "video/capture.h"
#include "video/stream_adapter.h"

namespace tqr::host {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

asio::awaitable<void> sleep_seconds(double seconds) {
  if (seconds <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> stream_frames(ClientConnection& connection, StreamTotals& totals,
                                    const JpegStreamSettings& settings,
                                    asio::thread_pool& workers) {
  video::JpegStreamAdapter adapter({settings.fps, settings.max_width, settings.jpeg_quality});
  video::CaptureWarningLimiter warnings;
  // The capturer keeps its display connection and buffers from frame to frame;
  // it is made on a worker, since opening a display may block.
  auto capture =
      co_await run_blocking(workers, [] { return std::make_shared<video::JpegCapture>(); });
  for (;;) {
    const auto started = Clock::now();
    std::optional<video::JpegFrame> frame;
    std::string failure;
    try {
      frame = co_await run_blocking(
          workers, [&capture, width = adapter.active_width(), quality = adapter.active_quality()] {
            return capture->capture_jpeg(width, quality);
          });
    } catch (const video::CaptureSystemError& error) {
      failure = error.what();
    }
    if (!frame) {
      if (auto line = warnings.on_capture_failed(Clock::now(), failure)) spdlog::warn("{}", *line);
      co_await sleep_seconds(adapter.retry_delay());
      continue;
    }
    const auto send_start = Clock::now();
    co_await connection.send_message(protocol::MSG_FRAME, frame->jpeg);
    const double send_seconds = seconds_since(send_start);
    ++totals.frames;
    totals.bytes += frame->jpeg.size();
    if (auto line = adapter.on_frame_sent(send_seconds)) spdlog::info("{}", *line);
    co_await sleep_seconds(adapter.pacing_delay(seconds_since(started)));
  }
}

}  // namespace tqr::host
