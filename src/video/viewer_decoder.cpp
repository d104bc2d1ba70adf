#include "video/viewer_decoder.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "app/text.h"
#include "platform/process.h"
#include "platform/thread_name.h"
#include "video/annex_b.h"
#include "video/ffmpeg.h"

namespace tqr::video {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t ERROR_READ_BYTES = 512;
constexpr std::size_t ERROR_LINE_CHARS = 256;
constexpr std::size_t ERROR_DETAIL_CHARS = 2048;
constexpr std::size_t BMP_HEADER_BYTES = 54;

// No "-fflags nobuffer": with it, the packets FFmpeg reads to learn the
// stream's parameters are thrown away, which loses the first key unit (its
// picture never comes, and the pictures after it decode from a missing
// reference). The analysis reads no more than it needs either way
// ("-probesize 32", "-analyzeduration 0").
const std::vector<std::string> DECODER_ARGS{"-hide_banner",
                                            "-loglevel",
                                            "error",
                                            "-flags",
                                            "low_delay",
                                            "-flags2",
                                            "+showall",
                                            "-probesize",
                                            "32",
                                            "-analyzeduration",
                                            "0",
                                            "-f",
                                            "h264",
                                            "-i",
                                            "pipe:0",
                                            "-an",
                                            "-f",
                                            "image2pipe",
                                            "-vcodec",
                                            "bmp",
                                            "-pix_fmt",
                                            "bgr24",
                                            "pipe:1"};

// The last `count` code points of `text`.
std::string last_code_points(const std::string& text, std::size_t count) {
  const std::size_t total = app::code_point_count(text);
  if (total <= count) return text;
  return text.substr(app::cut_code_points(text, total - count).size());
}

}  // namespace

std::uint32_t bmp_file_bytes(std::span<const std::uint8_t, BMP_HEAD_BYTES> head) {
  if (head[0] != 'B' || head[1] != 'M') {
    throw H264DecodeError("H.264 decoder output lost BMP framing");
  }
  const std::uint32_t size =
      static_cast<std::uint32_t>(head[2]) | static_cast<std::uint32_t>(head[3]) << 8 |
      static_cast<std::uint32_t>(head[4]) << 16 | static_cast<std::uint32_t>(head[5]) << 24;
  if (size < BMP_HEADER_BYTES || size > MAX_DECODED_FRAME_BYTES) {
    throw H264DecodeError("H.264 decoder output exceeded the frame limit");
  }
  return size;
}

// Shared by the decoder object and its threads, so a thread that outlives its
// 0.5 s at close still touches valid memory.
struct H264ViewerDecoder::State {
  FrameCallback callback;
  std::function<Clock::time_point()> now;

  std::mutex mutex;  // guards everything below that is not atomic
  std::condition_variable changed;
  std::shared_ptr<platform::ChildProcess> process;
  std::deque<Bytes> queue;
  std::optional<std::string> failure;
  std::deque<std::string> tail;
  std::atomic<bool> stop{false};
  std::atomic<bool> pictures{false};
  std::atomic<Clock::rep> last_picture{0};  // time since the clock's epoch

  // When FFmpeg's current run of error lines began and its last line came
  // (no line for INPUT_GAP_SECONDS ends a run); guarded by the mutex.
  std::optional<Clock::time_point> error_run_start;
  std::optional<Clock::time_point> last_error;

  // Touched only by the feeding thread.
  std::optional<Clock::time_point> period_start;
  std::optional<Clock::time_point> last_input;
  bool waiting_for_key = false;

  struct Worker {
    std::thread thread;
    bool done = false;
  };
  Worker errors_reader, input_writer, output_reader;

  void record_failure(const std::string& text) {
    std::lock_guard lock(mutex);
    if (!stop && !failure) failure = text;
  }
  void finished(Worker& worker) {
    std::lock_guard lock(mutex);
    worker.done = true;
    changed.notify_all();
  }
};

H264ViewerDecoder::H264ViewerDecoder(FrameCallback callback, std::function<Clock::time_point()> now)
    : state_(std::make_shared<State>()) {
  state_->callback = std::move(callback);
  state_->now = std::move(now);
}

H264ViewerDecoder::~H264ViewerDecoder() {
  close();
}

bool H264ViewerDecoder::available() {
  return ffmpeg_path().has_value();
}

std::size_t H264ViewerDecoder::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

namespace {

void read_errors(const std::shared_ptr<H264ViewerDecoder::State>& s,
                 std::shared_ptr<platform::ChildProcess> process) {
  platform::set_current_thread_name("TQRViewerDecodeErrors");
  auto keep = [&s](const std::string& piece) {
    std::string text = app::cut_code_points(
        app::collapse_whitespace(app::replace_invalid_utf8(piece)), ERROR_LINE_CHARS);
    if (text.empty()) return;
    const auto now = s->now();
    std::lock_guard lock(s->mutex);
    const auto gap = std::chrono::duration<double>(INPUT_GAP_SECONDS);
    if (!s->last_error || now - *s->last_error > gap) s->error_run_start = now;
    s->last_error = now;
    s->tail.push_back(std::move(text));
    while (s->tail.size() > ERROR_TAIL_LINES) s->tail.pop_front();
  };
  // A read error ends this reader quietly; the others report the failure.
  read_error_lines(*process, ERROR_READ_BYTES, keep);
}

void write_input(const std::shared_ptr<H264ViewerDecoder::State>& s,
                 std::shared_ptr<platform::ChildProcess> process) {
  platform::set_current_thread_name("TQRViewerDecodeInput");
  while (!s->stop) {
    Bytes unit;
    {
      std::unique_lock lock(s->mutex);
      if (!s->changed.wait_for(lock, 100ms, [&] { return s->stop || !s->queue.empty(); })) continue;
      if (s->stop) break;
      unit = std::move(s->queue.front());
      s->queue.pop_front();
    }
    try {
      // Each write goes straight to the pipe: there is no buffer to flush.
      process->write_input(reinterpret_cast<const char*>(unit.data()), unit.size());
    } catch (const std::exception& e) {
      s->record_failure(std::string("H.264 decoder stopped accepting data: ") + e.what());
      return;
    }
  }
}

// Reads exactly `size` bytes; false when the output ends first.
bool read_exact(platform::ChildProcess& process, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const std::size_t n = process.read_output(reinterpret_cast<char*>(data), size);
    if (n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

void read_output(const std::shared_ptr<H264ViewerDecoder::State>& s,
                 std::shared_ptr<platform::ChildProcess> process) {
  platform::set_current_thread_name("TQRViewerDecode");
  Bytes frame;  // reused while the picture size stays the same
  try {
    while (!s->stop) {
      std::uint8_t head[BMP_HEAD_BYTES];
      if (!read_exact(*process, head, sizeof head)) {
        s->record_failure("H.264 decoder output ended");
        return;
      }
      std::uint32_t size = 0;
      try {
        size = bmp_file_bytes(head);
      } catch (const H264DecodeError& e) {
        s->record_failure(e.what());
        return;
      }
      if (frame.size() != size) frame.resize(size);
      std::copy(head, head + sizeof head, frame.begin());
      if (!read_exact(*process, frame.data() + sizeof head, size - sizeof head)) {
        s->record_failure("H.264 decoder output ended");
        return;
      }
      s->last_picture = s->now().time_since_epoch().count();
      s->pictures = true;
      if (s->callback && !s->stop) s->callback(frame);
    }
  } catch (const std::exception& e) {
    s->record_failure(std::string("H.264 decoder output failed: ") + e.what());
  }
}

}  // namespace

void H264ViewerDecoder::start() {
  const auto executable = ffmpeg_path();
  if (!executable) throw H264DecodeError("FFmpeg is required to decode the H.264 stream");
  std::shared_ptr<platform::ChildProcess> process;
  try {
    process = std::make_shared<platform::ChildProcess>(*executable, DECODER_ARGS,
                                                       platform::ChildStreams{true, true, true});
  } catch (const std::exception& e) {
    throw H264DecodeError(std::string("Could not start the H.264 decoder: ") + e.what());
  }
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.process = process;
  }
  auto run = [state = state_, process](auto body, State::Worker& worker) {
    return std::thread([state, process, body, &worker] {
      body(state, process);
      state->finished(worker);
    });
  };
  s.errors_reader.thread = run(read_errors, s.errors_reader);
  s.input_writer.thread = run(write_input, s.input_writer);
  s.output_reader.thread = run(read_output, s.output_reader);
}

void H264ViewerDecoder::raise_failure(const std::string& message) {
  auto& s = *state_;
  std::shared_ptr<platform::ChildProcess> process;
  {
    std::lock_guard lock(s.mutex);
    process = s.process;
  }
  std::optional<int> code;
  if (process) code = process->wait_for(0ms);
  std::string detail;
  {
    std::unique_lock lock(s.mutex);
    // FFmpeg has gone: give its last words a moment to arrive.
    if (code) s.changed.wait_for(lock, 100ms, [&] { return s.errors_reader.done; });
    for (const auto& line : s.tail) {
      if (!detail.empty()) detail += " | ";
      detail += line;
    }
  }
  detail = last_code_points(detail, ERROR_DETAIL_CHARS);
  std::string text = message + " (exit=" + (code ? std::to_string(*code) : "running") + ")";
  if (!detail.empty()) text += "; FFmpeg: " + detail;
  throw H264DecodeError(text);
}

void H264ViewerDecoder::check_health() {
  auto& s = *state_;
  if (s.stop) return;
  std::optional<std::string> failure;
  std::shared_ptr<platform::ChildProcess> process;
  {
    std::lock_guard lock(s.mutex);
    failure = s.failure;
    process = s.process;
  }
  if (failure) raise_failure(*failure);
  if (!process || process->wait_for(0ms)) raise_failure("H.264 decoder exited");
}

void H264ViewerDecoder::feed(std::span<const std::uint8_t> access_unit) {
  auto& s = *state_;
  if (s.stop) return;
  check_health();

  const auto now = s.now();
  const auto gap = std::chrono::duration<double>(INPUT_GAP_SECONDS);
  if (!s.last_input || now - *s.last_input > gap) s.period_start = now;
  s.last_input = now;
  auto progress = *s.period_start;
  if (s.pictures) {
    progress = std::max(progress, Clock::time_point(Clock::duration(s.last_picture.load())));
  }
  if (now - progress >= std::chrono::duration<double>(FRAME_TIMEOUT_SECONDS)) {
    raise_failure("H.264 decoder produced no frames while video kept arriving");
  }
  // Garbage decodes to garbage pictures, which fool the rule above; FFmpeg's
  // own error lines do not.
  bool erring = false;
  {
    std::lock_guard lock(s.mutex);
    erring =
        s.last_error && now - *s.last_error <= gap &&
        *s.last_error - *s.error_run_start >= std::chrono::duration<double>(DECODE_ERROR_SECONDS);
  }
  if (erring) raise_failure("H.264 decoder kept reporting decoding errors");

  const bool key = access_unit_is_key(access_unit);
  if (s.waiting_for_key && !key) return;
  const std::size_t limit = s.pictures ? STEADY_QUEUE : STARTUP_QUEUE;
  {
    std::lock_guard lock(s.mutex);
    // Each unit goes to FFmpeg with its end marked, so its picture is decoded
    // as soon as it is written rather than when the next unit comes.
    if (s.queue.size() < limit) {
      s.queue.push_back(end_marked_unit(access_unit));
      s.waiting_for_key = false;
    } else {
      // FFmpeg has fallen behind: what waits is stale. Resume at a unit a
      // decoder can start from.
      s.queue.clear();
      if (key) {
        s.queue.push_back(end_marked_unit(access_unit));
        s.waiting_for_key = false;
      } else {
        s.waiting_for_key = true;
      }
    }
    s.changed.notify_all();
  }
  check_health();
}

void H264ViewerDecoder::close() {
  auto& s = *state_;
  std::shared_ptr<platform::ChildProcess> process;
  {
    std::lock_guard lock(s.mutex);
    s.stop = true;
    process = std::move(s.process);
    s.process.reset();
    s.changed.notify_all();
  }
  if (!process) return;  // never started, or closed already

  if (!process->wait_for(0ms)) {
    process->terminate();
    if (!process->wait_for(2000ms)) {
      process->kill();
      process->wait_for(2000ms);
    }
  }

  const auto self = std::this_thread::get_id();
  for (State::Worker* worker : {&s.input_writer, &s.output_reader, &s.errors_reader}) {
    if (!worker->thread.joinable()) continue;
    if (worker->thread.get_id() == self) {
      worker->thread.detach();  // close() called from the callback
      continue;
    }
    std::unique_lock lock(s.mutex);
    const bool done = s.changed.wait_for(lock, 500ms, [&] { return worker->done; });
    lock.unlock();
    // A thread still busy after its time keeps the shared state alive itself.
    if (done) {
      worker->thread.join();
    } else {
      worker->thread.detach();
    }
  }
  // The pipes close with the last owner of the process: here, or with a thread
  // that was still finishing.
}

}  // namespace tqr::video
