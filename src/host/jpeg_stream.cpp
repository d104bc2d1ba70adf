#include "host/jpeg_stream.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "app/latency_trace.h"
#include "host/blocking.h"
#include "host/client_connection.h"
#include "host/client_record.h"
#include "host/timing.h"
#include "protocol/messages.h"
#include "video/capture.h"
#include "video/stream_adapter.h"

namespace tqr::host {

namespace {

// Hands the screen's change reports from their watching thread to the stream's
// loop: the flag and the timer are touched on the loop only, and at most one
// report waits to be handed over at a time however fast the screen changes.
struct ChangeSignal {
  explicit ChangeSignal(const asio::any_io_executor& executor) : loop(executor), wake(executor) {}

  asio::any_io_executor loop;
  asio::steady_timer wake;
  bool changed = true;  // the first picture is grabbed at once
  std::atomic<bool> report_waiting{false};

  static std::function<void()> reporter(const std::shared_ptr<ChangeSignal>& signal) {
    return [signal] {
      if (signal->report_waiting.exchange(true)) return;
      asio::post(signal->loop, [signal] {
        signal->report_waiting = false;
        signal->changed = true;
        signal->wake.cancel();
      });
    };
  }

  // Waits until the screen has changed since the last grab, or `limit` has
  // passed; then the next grab covers what changed so far.
  asio::awaitable<void> next_change(double limit) {
    if (!changed && limit > 0) {
      wake.expires_after(clock_duration(limit));
      // Woken early by a change, that is a cancelled wait too: only the
      // stream's own cancellation ends the stream.
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    changed = false;
  }
};

}  // namespace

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
  // Told when the screen changes, the stream grabs then instead of on every
  // tick: a change after a still moment goes out at once, and a still screen
  // costs one grab a second (the picture sent again) instead of one a tick.
  auto signal = std::make_shared<ChangeSignal>(co_await asio::this_coro::executor);
  std::unique_ptr<platform::ScreenChanges> changes;
  if (settings.make_changes) {
    // Named, not a temporary of the co_await's expression: GCC 12 destroys
    // such temporaries twice.
    const auto report = ChangeSignal::reporter(signal);
    changes = co_await run_blocking(workers,
                                    [&settings, &report] { return settings.make_changes(report); });
  }
  // The picture last sent, sent again while the screen stays as it is.
  std::vector<std::uint8_t> last_jpeg;
  Clock::time_point last_sent;
  for (;;) {
    if (changes && changes->watching()) {
      co_await signal->next_change(video::UNCHANGED_RESEND_SECONDS - seconds_since(last_sent));
    }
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
      signal->changed = true;  // a failed grab is tried again whatever the screen does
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
    app::trace_stage("sent");
    const double send_seconds = seconds_since(send_start);
    last_sent = send_start;
    ++totals.frames;
    totals.bytes += last_jpeg.size();
    if (auto line = adapter.on_frame_sent(send_seconds)) spdlog::info("{}", *line);
    co_await sleep_seconds(adapter.pacing_delay(seconds_since(started)));
  }
}

}  // namespace tqr::host
