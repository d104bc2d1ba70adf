#include "host/h264_stream.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <thread>

#include "app/latency_trace.h"
#include "app/text.h"
#include "host/blocking.h"
#include "host/client_connection.h"
#include "host/client_record.h"
#include "host/picture_feed.h"
#include "host/timing.h"
#include "platform/process.h"
#include "platform/thread_name.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/session_messages.h"
#include "video/annex_b.h"
#include "video/flv.h"
#include "video/h264_rate_control.h"

namespace tqr::host {

namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Error output lines of the encoder are logged in pieces of at most this many bytes.
constexpr std::size_t ERROR_LINE_BYTES = 4096;

// A failure of the H.264 stream that makes the connection fall back to JPEG.
class H264Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Chunk {
  video::Bytes bytes;
  Clock::time_point read;
};

using ChunkChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Chunk)>;

// One encoder process with a thread reading its output into a channel (the
// child's pipes block, the loop must not), one logging its error output and,
// with a feed, one writing it the pictures.
class EncoderRun {
 public:
  EncoderRun(const std::vector<std::string>& command, asio::any_io_executor loop, PictureFeed* feed)
      : output_(loop, 4), feed_(feed) {
    const std::vector<std::string> args(command.begin() + 1, command.end());
    process_ = std::make_shared<platform::ChildProcess>(
        app::path_from_utf8(command.front()), args,
        platform::ChildStreams{feed != nullptr, true, true});
    reader_ = std::thread([this] { read_output(); });
    errors_ = std::thread([this] { read_errors(); });
    if (feed_) feeder_ = std::thread([this] { feed_->run(*process_, stop_feeding_); });
  }
  ~EncoderRun() {
    // stop() normally ran on a worker; this is the last resort.
    stop();
  }

  ChunkChannel& output() { return output_; }
  // What writes the encoder its pictures, or nullptr when it grabs them itself.
  PictureFeed* feed() const { return feed_; }

  // Terminate, 2 s of grace, kill; then end both readers. Blocks: run it on a worker.
  void stop() {
    if (stopped_.exchange(true)) return;
    stop_feeding_ = true;
    if (feed_) feed_->wake();
    if (!process_->wait_for(0ms)) {
      process_->terminate();
      if (!process_->wait_for(2000ms)) {
        process_->kill();
        process_->wait_for(5000ms);
      }
    }
    output_.cancel();
    output_.close();
    if (reader_.joinable()) reader_.join();
    if (errors_.joinable()) errors_.join();
    // A write to the ended encoder fails, so a feeder stuck writing is done too.
    if (feeder_.joinable()) feeder_.join();
  }

 private:
  void read_output() {
    platform::set_current_thread_name("TQRH264Output");
    for (;;) {
      Chunk chunk;
      chunk.bytes.resize(video::Bytes::size_type{H264_READ_BYTES});
      std::size_t n = 0;
      boost::system::error_code ec;
      try {
        n = process_->read_output(reinterpret_cast<char*>(chunk.bytes.data()), chunk.bytes.size());
      } catch (const std::system_error& e) {
        ec = boost::system::error_code(e.code().value(), boost::system::generic_category());
      }
      chunk.read = Clock::now();
      chunk.bytes.resize(n);
      // An empty chunk without error is the end of the output.
      const bool last = n == 0 || ec;
      try {
        output_.async_send(ec, std::move(chunk), asio::use_future).get();
      } catch (const std::exception&) {
        return;  // the pass is over
      }
      if (last) return;
    }
  }

  void read_errors() {
    platform::set_current_thread_name("TQRH264Errors");
    video::read_error_lines(*process_, ERROR_LINE_BYTES, [](const std::string& line) {
      const std::string text = app::trim_whitespace(app::replace_invalid_utf8(line));
      if (!text.empty()) spdlog::warn("FFmpeg H.264: {}", text);
    });
  }

  std::shared_ptr<platform::ChildProcess> process_;
  ChunkChannel output_;
  std::thread reader_;
  std::thread errors_;
  PictureFeed* feed_;
  std::atomic<bool> stop_feeding_{false};
  std::thread feeder_;
  std::atomic<bool> stopped_{false};
};

// What every encoder pass of one stream runs: the program, the encoder, the
// picture width and what it grabs, or the host's pictures it is fed.
struct EncoderSetup {
  std::filesystem::path executable;
  std::string encoder;
  int width = 0;
  video::GrabInput grab;
  PictureFeed* feed = nullptr;
};

struct Unit {
  video::Bytes bytes;
  Clock::time_point read;  // its last bytes came from the encoder
  bool key = false;
};

// Waits until `event` is cancelled by the side it waits for. A wait cut short
// by the task's own cancellation looks the same; the next co_await then throws.
asio::awaitable<void> wait_for(asio::steady_timer& event) {
  event.expires_at(Clock::time_point::max());
  co_await event.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The access units of one pass on their way to the client, in order. The pass
// goes on reading the encoder while earlier units are still being written, so
// whether the next unit is dropped is decided with them counted in the
// connection's backlog until their writes complete. A slow reader makes the
// backlog rise that way on every system, also where the socket's own queue
// cannot be seen (Windows).
class UnitQueue {
 public:
  UnitQueue(ClientConnection& connection, StreamTotals& totals, H264StreamContext& context,
            const asio::any_io_executor& loop)
      : connection_(connection),
        totals_(totals),
        context_(context),
        unit_queued_(loop),
        drained_(loop) {}
  ~UnitQueue() { connection_.remove_queued_bytes(queued_bytes_); }
  UnitQueue(const UnitQueue&) = delete;
  UnitQueue& operator=(const UnitQueue&) = delete;

  // Units queued and not yet handed to the connection.
  std::size_t queued_bytes() const { return queued_bytes_; }

  // Queues a unit; it counts in the connection's backlog from now on.
  void push(Unit unit) {
    queued_bytes_ += unit.bytes.size();
    connection_.add_queued_bytes(unit.bytes.size());
    units_.push_back(std::move(unit));
    unit_queued_.cancel();
  }

  // Sends the queued units, one MSG_H264_FRAME each, until a write fails, and
  // returns that failure as a value: with `||`, only a side that completes
  // without an exception stops the other.
  asio::awaitable<std::exception_ptr> write_all() {
    try {
      for (;;) {
        while (units_.empty()) co_await wait_for(unit_queued_);
        const Unit& unit = units_.front();  // stays in place while more are queued
        const std::size_t size = unit.bytes.size();
        // send_message counts it from here on.
        connection_.remove_queued_bytes(size);
        queued_bytes_ -= size;
        writing_ = true;
        co_await connection_.send_message(protocol::MSG_H264_FRAME, unit.bytes);
        app::trace_stage("sent");
        writing_ = false;
        ++totals_.frames;
        totals_.bytes += size;
        if (context_.on_sent) context_.on_sent({unit.read, Clock::now(), size, unit.key});
        units_.pop_front();
        if (units_.empty()) drained_.cancel();
      }
    } catch (...) {
      stopped_ = true;
      drained_.cancel();
      co_return std::current_exception();
    }
  }

  // Waits until every queued unit is written, or the writing stopped.
  asio::awaitable<void> drained() {
    while (!stopped_ && (writing_ || !units_.empty())) co_await wait_for(drained_);
  }

 private:
  ClientConnection& connection_;
  StreamTotals& totals_;
  H264StreamContext& context_;
  std::deque<Unit> units_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool stopped_ = false;
  asio::steady_timer unit_queued_;
  asio::steady_timer drained_;
};

// How a pass ends: a rate step (the encoder restarts at the new rate), an
// encoder that does not keep up with the fast capture rate (it restarts at the
// slower one), the end of the encoder's output (neither), or a failure. A value
// rather than an exception, for the same reason as write_all.
struct PassEnd {
  std::optional<video::RateStep> step;
  bool slower_capture = false;
  std::exception_ptr failure;
};

// Reads the encoder's FLV output, turns its tags into Annex-B access units, drops or queues each
// one and reviews the rate. Units already queued are written before it returns,
// unless the task was cancelled.
asio::awaitable<PassEnd> read_units(EncoderRun& run, ClientConnection& connection,
                                    StreamTotals& totals, video::H264RateControl& rate,
                                    video::H264CaptureRate* capture, UnitQueue& queue) {
  PassEnd end;
  try {
    auto loop = co_await asio::this_coro::executor;
    video::FlvAccessUnitReader reader(H264_OUTPUT_LIMIT);
    auto last_unit = Clock::now();
    std::size_t bytes_since_unit = 0;
    asio::steady_timer timer(loop);

    for (;;) {
      timer.expires_after(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(H264_OUTPUT_TIMEOUT_SECONDS)));
      auto next = co_await (run.output().async_receive(asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (next.index() == 1) throw H264Failure("FFmpeg H.264 produced no output before timeout");
      auto [ec, chunk] = std::get<0>(std::move(next));
      if (ec) throw H264Failure("FFmpeg H.264 output failed: " + ec.message());
      if (chunk.bytes.empty()) break;  // end of output: no step

      bytes_since_unit += chunk.bytes.size();
      std::vector<video::Bytes> units;
      try {
        units = reader.feed(chunk.bytes);
      } catch (const video::FlvFormatError& e) {
        throw H264Failure(e.what());
      }
      if (units.empty() && (bytes_since_unit > H264_OUTPUT_LIMIT ||
                            seconds_since(last_unit) >= H264_OUTPUT_TIMEOUT_SECONDS)) {
        throw H264Failure("FFmpeg H.264 produced no complete frame before timeout");
      }
      for (auto& unit : units) {
        app::trace_stage("encoded");
        last_unit = Clock::now();
        bytes_since_unit = 0;
        // Each unit is whole with the last byte of its tag, which came in
        // this chunk; the reader has refused any unit over the limit.
        const auto read_at = chunk.read;
        if (capture) end.slower_capture |= capture->on_unit(read_at);
        const bool key = video::access_unit_is_key(unit);
        if (!rate.admit(key, connection.backlog_bytes())) {
          ++totals.dropped;
          // The viewer now waits for a key picture, which a fed encoder makes
          // only after a count of pictures.
          if (run.feed()) run.feed()->want_key(true);
          continue;
        }
        if (key && run.feed()) run.feed()->want_key(false);
        queue.push({std::move(unit), read_at, key});
        // Past a full backlog only key units are queued; waiting for the writes
        // then holds the queue near the limit (the encoder waits on its pipe).
        if (queue.queued_bytes() > video::STREAM_BACKLOG_LIMIT) {
          co_await queue.drained();
          if (capture) capture->restart_window();
        }
      }
      if (end.slower_capture) break;
      if (const auto step = rate.review(Clock::now()); step != video::RateStep::stay) {
        end.step = step;
        break;
      }
    }
  } catch (...) {
    end.failure = std::current_exception();
  }
  // What was queued goes out before the encoder is replaced or the stream
  // falls back to JPEG; cutting a write short would break the connection.
  try {
    co_await queue.drained();
  } catch (...) {
    // Cancelled: the writes end with the task.
  }
  co_return end;
}

// One encoder pass at the rate control's bitrate and the capture rate: why it
// ended (neither a rate step nor a slower capture when the encoder ended its
// output; failures are thrown). At the bottom rung under loss the pass goes on,
// dropping units, with the same encoder.
asio::awaitable<PassEnd> h264_pass(ClientConnection& connection, StreamTotals& totals,
                                   H264StreamContext& context, const EncoderSetup& setup,
                                   video::H264RateControl& rate, video::H264CaptureRate& capture,
                                   bool stream_start) {
  auto loop = co_await asio::this_coro::executor;
  const auto command =
      video::build_h264_command(setup.executable, setup.encoder, setup.width, rate.bitrate(),
                                setup.grab, capture.fps(), stream_start);
  std::shared_ptr<EncoderRun> run;
  try {
    run = std::make_shared<EncoderRun>(command, loop, setup.feed);
  } catch (const std::exception& e) {
    throw H264Failure(e.what());
  }

  std::exception_ptr failure;
  PassEnd result;
  {
    UnitQueue queue(connection, totals, context, loop);
    rate.start_encoder(Clock::now());
    capture.restart_window();
    try {
      // Fed pictures come only with changes: how many come says nothing of
      // whether the encoder keeps up (when it does not, the feed waits on it).
      video::H264CaptureRate* judged = setup.feed ? nullptr : &capture;
      auto outcome =
          co_await (read_units(*run, connection, totals, rate, judged, queue) || queue.write_all());
      if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
      const PassEnd& end = std::get<0>(outcome);
      if (end.failure) std::rethrow_exception(end.failure);
      result = end;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // However the pass ended (cancellation included), the encoder goes with it;
  // a cancelled task still waits for that. Resetting the state forgets the
  // cancellation for the whole task, so it is noted first and passed on below
  // as operation_aborted, which stream_video lets through.
  const bool cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state();
  // The lambda holds a plain pointer: GCC 12 may destroy a temporary of a
  // co_await expression twice, which a shared_ptr copy does not survive.
  EncoderRun* encoder = run.get();
  co_await run_blocking(*context.workers, [encoder] {
    encoder->stop();
    return 0;
  });
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

asio::awaitable<void> stream_h264(ClientConnection& connection, StreamTotals& totals,
                                  H264StreamContext& context) {
  auto executable = co_await run_blocking(*context.workers, [] { return video::ffmpeg_path(); });
  if (!executable) throw H264Failure("FFmpeg H.264 encoder is unavailable");
  auto encoder = co_await run_blocking(*context.workers,
                                       [&executable] { return video::h264_encoder(executable); });
  if (!encoder) throw H264Failure("No compatible H.264 encoder is available");

  // The display is asked on a worker: it may block.
  auto ask_primary = [&context] { return context.primary_monitor(); };
  const platform::MonitorRect primary = co_await run_blocking(*context.workers, ask_primary);
  EncoderSetup setup;
  setup.executable = *executable;
  setup.encoder = *encoder;
  setup.width = video::h264_target_width(primary.width, context.max_width);
  // Where the system says when the screen changes, the host grabs the changes
  // itself and feeds them to the encoder; elsewhere the encoder grabs on ticks.
  // Only libx264 is told to keep a quality rather than a rate, which pictures
  // that come only with changes need.
  std::unique_ptr<PictureFeed> feed;
  if (context.make_changes && setup.encoder == "libx264") {
    feed = co_await run_blocking(*context.workers, [&context] {
      return PictureFeed::create(context.make_capturer, context.make_changes);
    });
  }
  setup.feed = feed.get();
  setup.grab = feed ? feed->input() : context.grab_input(primary);
  video::H264RateControl rate(video::h264_bitrate_ladder(setup.width));
  video::H264CaptureRate capture;

  const auto started = Clock::now();
  const auto frames_before = totals.frames;
  const auto dropped_before = totals.dropped;
  std::exception_ptr failure;
  try {
    // Only the stream's first picture gets a rate buffer of its own: a later
    // encoder replaces one that stepped down under loss, where a burst is the
    // last thing the connection needs.
    for (bool stream_start = true;; stream_start = false) {
      const PassEnd end =
          co_await h264_pass(connection, totals, context, setup, rate, capture, stream_start);
      if (end.slower_capture) {
        spdlog::info("H.264 capture down to {} fps: the encoder does not keep up with {}",
                     capture.fps(), video::H264_FAST_CAPTURE_FPS);
      } else if (end.step) {
        spdlog::info("H.264 bitrate {} to {:.1f} Mbit/s",
                     *end.step == video::RateStep::down ? "down" : "up",
                     static_cast<double>(rate.bitrate()) / 1e6);
      } else {
        throw H264Failure("FFmpeg H.264 ended unexpectedly");
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  const auto frames = totals.frames - frames_before;
  spdlog::info("H.264 session ended after {} frames ({:.1f} fps), {} dropped to keep latency down",
               frames, static_cast<double>(frames) / std::max(0.001, seconds_since(started)),
               totals.dropped - dropped_before);
  std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<void> stream_video(ClientConnection& connection, StreamTotals& totals,
                                   H264StreamContext& context) {
  std::string reason;
  std::exception_ptr failure;
  bool aborted = false;
  try {
    co_await stream_h264(connection, totals, context);
    co_return;  // never: the stream ends only by failing
  } catch (const H264Failure& e) {
    reason = e.what();
  } catch (const boost::system::system_error& e) {
    reason = e.what();
    failure = std::current_exception();
    // The connection's write lock is a channel: its errors mean the connection
    // was closed under us (the encoder's own channel errors are H264Failure).
    aborted = e.code() == asio::error::operation_aborted ||
              e.code().category() == asio::experimental::error::get_channel_category();
  } catch (const std::exception& e) {
    reason = e.what();
    failure = std::current_exception();
  }
  // Any failure falls back to JPEG; only cancellation passes through. An error
  // of the encoder's pipes can look like a connection error (end of stream), so
  // the connection is not judged from the error: if it is really gone, the
  // MSG_VIDEO_MODE send below fails and ends the task with that error.
  if (failure) {
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (aborted || cancelled != asio::cancellation_type::none) std::rethrow_exception(failure);
  }
  spdlog::warn("H.264 unavailable, falling back to JPEG: {}", reason);
  const auto [width, height] = context.desktop_size();
  const std::string mode = protocol::video_mode_payload({"jpeg", width, height});
  co_await connection.send_message(protocol::MSG_VIDEO_MODE, protocol::text_bytes(mode));
  co_await context.run_jpeg();
}

}  // namespace tqr::host
