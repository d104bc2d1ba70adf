#include "host/jpeg_stream.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "host/blocking.h"
#include "host/client_connection.h"
#include "host/client_record.h"
#include "host/timing.h"
#include "protocol/messages.h"
#include "video/capture.h"
#include "video/stream_adapter.h"

namespace tqr::host {

asio::awaitable<void> stream_frames(ClientConnection& connection, StreamTotals& totals,
                                    const JpegStreamSettings& settings,
                                    asio::thread_pool& workers) {
  video::JpegStreamAdapter adapter({settings.fps, settings.max_width, settings.jpeg_quality});
  video::CaptureWarningLimiter warnings;
  // The capturer keeps its display connection and buffers from frame to frame;
  // it is made on a worker, since opening a display may block.
  const auto& make_capturer = settings.make_capturer;
  auto open_capture = [&make_capturer] {
    return make_capturer ? std::make_shared<video::JpegCapture>(make_capturer())
                         : std::make_shared<video::JpegCapture>();
  };
  auto capture = co_await run_blocking(workers, open_capture);
  // The picture last sent, sent again while the screen stays as it is.
  std::vector<std::uint8_t> last_jpeg;
  Clock::time_point last_sent;
  for (;;) {
    const auto started = Clock::now();
    std::optional<video::JpegFrame> frame;
    bool unchanged = false;
    std::string failure;
    try {
      frame = co_await run_blocking(workers, [&capture, &unchanged, width = adapter.active_width(),
                                              quality = adapter.active_quality()] {
        auto changed = capture->capture_changed_jpeg(width, quality);
        unchanged = !changed;
        return changed;
      });
    } catch (const video::CaptureSystemError& error) {
      failure = error.what();
    }
    if (!frame && !unchanged) {
      if (auto line = warnings.on_capture_failed(Clock::now(), failure)) spdlog::warn("{}", *line);
      co_await sleep_seconds(adapter.retry_delay());
      continue;
    }
    if (frame) {
      last_jpeg = std::move(frame->jpeg);
    } else if (!video::JpegStreamAdapter::resend_due(seconds_since(last_sent))) {
      // Nothing new to show: nothing is sent, counted or adapted.
      co_await sleep_seconds(adapter.pacing_delay(seconds_since(started)));
      continue;
    }
    const auto send_start = Clock::now();
    co_await connection.send_message(protocol::MSG_FRAME, last_jpeg);
    const double send_seconds = seconds_since(send_start);
    last_sent = send_start;
    ++totals.frames;
    totals.bytes += last_jpeg.size();
    if (auto line = adapter.on_frame_sent(send_seconds)) spdlog::info("{}", *line);
    co_await sleep_seconds(adapter.pacing_delay(seconds_since(started)));
  }
}

}  // namespace tqr::host
