#include "video/viewer_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "app/text.h"
#include "platform/shared_library.h"
#include "platform/thread_name.h"
#include "video/annex_b.h"

namespace tqr::video {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t ERROR_LINE_CHARS = 256;
constexpr std::size_t ERROR_DETAIL_CHARS = 2048;

// The last `count` code points of `text`.
std::string last_code_points(const std::string& text, std::size_t count) {
  const std::size_t total = app::code_point_count(text);
  if (total <= count) return text;
  return text.substr(app::cut_code_points(text, total - count).size());
}

// libavcodec's calls that the decoder makes. Where libavcodec is a shared
// library (Debian's, with the 55 libraries of its other codecs: 10 MB resident
// in every process that has it loaded), it is loaded when the first H.264
// stream needs it, so that a host, or a viewer on JPEG, never carries it; a
// static build (Windows, with the H.264 decoder alone) calls it directly.
struct Avcodec {
  decltype(&::avcodec_find_decoder) find_decoder;
  decltype(&::avcodec_alloc_context3) alloc_context3;
  decltype(&::avcodec_open2) open2;
  decltype(&::avcodec_send_packet) send_packet;
  decltype(&::avcodec_receive_frame) receive_frame;
  decltype(&::avcodec_free_context) free_context;
  decltype(&::av_packet_alloc) packet_alloc;
  decltype(&::av_new_packet) new_packet;
  decltype(&::av_packet_unref) packet_unref;
  decltype(&::av_packet_free) packet_free;
};

#ifdef TQR_AVCODEC_AT_RUN_TIME
// Null when the library or one of its calls cannot be found. Thread-safe.
const Avcodec* avcodec() {
  static const Avcodec* const loaded = []() -> const Avcodec* {
    // Never unloaded: what the library allocated for itself stays
    // reachable, and a decoder thread left to finish at exit still has it.
    static const platform::SharedLibrary* const library =
        platform::SharedLibrary::load("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR))
            .release();
    if (!library) return nullptr;
    static Avcodec calls;
    bool complete = true;
    const auto bind = [&](auto& call, const char* name) {
      void* found = library->find(name);
      complete = complete && found != nullptr;
      call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(found);
    };
    bind(calls.find_decoder, "avcodec_find_decoder");
    bind(calls.alloc_context3, "avcodec_alloc_context3");
    bind(calls.open2, "avcodec_open2");
    bind(calls.send_packet, "avcodec_send_packet");
    bind(calls.receive_frame, "avcodec_receive_frame");
    bind(calls.free_context, "avcodec_free_context");
    bind(calls.packet_alloc, "av_packet_alloc");
    bind(calls.new_packet, "av_new_packet");
    bind(calls.packet_unref, "av_packet_unref");
    bind(calls.packet_free, "av_packet_free");
    return complete ? &calls : nullptr;
  }();
  return loaded;
}
#else
const Avcodec* avcodec() {
  static const Avcodec calls{&::avcodec_find_decoder,  &::avcodec_alloc_context3,
                             &::avcodec_open2,         &::avcodec_send_packet,
                             &::avcodec_receive_frame, &::avcodec_free_context,
                             &::av_packet_alloc,       &::av_new_packet,
                             &::av_packet_unref,       &::av_packet_free};
  return &calls;
}
#endif

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// libavcodec reports what it finds wrong in a stream through av_log, one
// process-wide callback, with the codec context as the message's source. The
// decoders of this process register their context here, so each error reaches
// the decoder it belongs to; every other message goes where FFmpeg would put it.
class LogRoutes {
 public:
  // Never destroyed: a decoder's thread left to finish on its own (see close)
  // may still remove its route while the process exits.
  static LogRoutes& instance() {
    static LogRoutes* const routes = new LogRoutes;
    return *routes;
  }
  void add(const void* source, H264PictureDecoder::ErrorSink* sink) {
    std::lock_guard lock(mutex_);
    routes_[source] = sink;
  }
  void remove(const void* source) {
    std::lock_guard lock(mutex_);
    routes_.erase(source);
  }

 private:
  LogRoutes() { av_log_set_callback(&LogRoutes::callback); }

  static void callback(void* source, int level, const char* format, va_list arguments) {
    auto& self = instance();
    std::unique_lock lock(self.mutex_);
    // Helpers such as the image checks log with a context of their own whose
    // parent is the codec context.
    auto route = self.routes_.end();
    for (const void* context = source; context && route == self.routes_.end();) {
      route = self.routes_.find(context);
      const AVClass* kind = *static_cast<const AVClass* const*>(context);
      if (!kind || kind->parent_log_context_offset == 0) break;
      context = *reinterpret_cast<const void* const*>(static_cast<const std::uint8_t*>(context) +
                                                      kind->parent_log_context_offset);
    }
    if (route == self.routes_.end()) {
      lock.unlock();
      av_log_default_callback(source, level, format, arguments);
      return;
    }
    if (level > AV_LOG_ERROR) return;
    char line[1024];
    int print_prefix = 0;
    av_log_format_line2(nullptr, level, format, arguments, line, sizeof line, &print_prefix);
    // Called with the lock held, so a decoder being destroyed waits for it.
    (*route->second)(line);
  }

  std::mutex mutex_;
  std::map<const void*, H264PictureDecoder::ErrorSink*> routes_;
};

class FramePicture final : public DecodedPicture {
 public:
  FramePicture(const AVFrame& frame, SwsContext* converter)
      : frame_(frame), converter_(converter) {}
  int width() const override { return frame_.width; }
  int height() const override { return frame_.height; }
  void write_bgrx(std::uint8_t* out, std::size_t stride) const override {
    if (!converter_) throw H264DecodeError("H.264 picture has a pixel format that cannot be shown");
    std::uint8_t* planes[4] = {out, nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
    sws_scale(converter_, frame_.data, frame_.linesize, 0, frame_.height, planes, strides);
  }

 private:
  const AVFrame& frame_;
  SwsContext* converter_;
};

}  // namespace

struct H264PictureDecoder::Impl {
  ErrorSink errors;
  const Avcodec* api = nullptr;
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* converter = nullptr;

  ~Impl() {
    if (context) {
      LogRoutes::instance().remove(context->priv_data);
      LogRoutes::instance().remove(context);
    }
    sws_freeContext(converter);
    av_frame_free(&frame);
    if (api) {
      api->packet_free(&packet);
      api->free_context(&context);
    }
  }

  void report(int code, const char* what) {
    errors(std::string(what) + ": " + av_error_text(code));
  }

  // The picture in `frame` handed on, converted to 4 bytes a pixel on request.
  void hand_on(const PictureSink& pictures) {
    // The converter is kept while the size and format stay the same. The fast
    // converters from YUV leave the last (width mod 8) pixels of every row
    // unwritten (libswscale 6, x86): a 1366-wide screen's right edge showed
    // whatever the window's buffer held. The exact ones write every pixel and
    // cost 0.7 ms more a picture at 1366x768.
    const int flags = SWS_BILINEAR | (frame->width % 8 != 0 ? SWS_ACCURATE_RND : 0);
    converter = sws_getCachedContext(
        converter, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
        frame->width, frame->height, AV_PIX_FMT_BGR0, flags, nullptr, nullptr, nullptr);
    if (!converter) {
      errors("H.264 picture has a pixel format that cannot be shown");
      return;
    }
    pictures(FramePicture(*frame, converter));
  }
};

H264PictureDecoder::H264PictureDecoder(ErrorSink errors, std::int64_t max_pixels, int threads)
    : impl_(std::make_unique<Impl>()) {
  impl_->errors = std::move(errors);
  impl_->api = avcodec();
  if (!impl_->api) {
    throw H264DecodeError("Could not start the H.264 decoder: libavcodec could not be loaded");
  }
  const Avcodec& api = *impl_->api;
  const AVCodec* codec = api.find_decoder(AV_CODEC_ID_H264);
  if (!codec) throw H264DecodeError("Could not start the H.264 decoder: no H.264 decoder");
  impl_->context = api.alloc_context3(codec);
  impl_->packet = api.packet_alloc();
  impl_->frame = av_frame_alloc();
  if (!impl_->context || !impl_->packet || !impl_->frame) {
    throw H264DecodeError("Could not start the H.264 decoder: out of memory");
  }
  AVCodecContext& c = *impl_->context;
  // No picture held back: frame threads would each keep one, so the decoder
  // splits a picture's slices between threads instead (the encoder writes
  // several slices per picture). Pictures before the first key picture are
  // shown too, as damaged as they come.
  c.flags |= AV_CODEC_FLAG_LOW_DELAY;
  c.flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
  c.thread_type = FF_THREAD_SLICE;
  c.thread_count = threads;
  c.max_pixels = max_pixels;
  // The decoder logs with its codec context and with its own private one.
  LogRoutes::instance().add(impl_->context, &impl_->errors);
  if (c.priv_data) LogRoutes::instance().add(c.priv_data, &impl_->errors);
  if (const int code = api.open2(impl_->context, codec, nullptr); code < 0) {
    throw H264DecodeError("Could not start the H.264 decoder: " + av_error_text(code));
  }
}

H264PictureDecoder::~H264PictureDecoder() = default;

void H264PictureDecoder::decode(std::span<const std::uint8_t> access_unit,
                                const PictureSink& pictures) {
  Impl& d = *impl_;
  const Avcodec& api = *d.api;
  if (access_unit.empty()) return;
  // libavcodec reads a little past a packet's end: the packet's own buffer
  // has the zeroed padding it needs.
  if (api.new_packet(d.packet, static_cast<int>(access_unit.size())) < 0) {
    d.errors("H.264 access unit could not be buffered");
    return;
  }
  std::copy(access_unit.begin(), access_unit.end(), d.packet->data);
  const int sent = api.send_packet(d.context, d.packet);
  api.packet_unref(d.packet);
  if (sent < 0) d.report(sent, "H.264 access unit not decoded");
  while (true) {
    const int received = api.receive_frame(d.context, d.frame);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    if (received < 0) {
      d.report(received, "H.264 picture not decoded");
      break;
    }
    try {
      d.hand_on(pictures);
    } catch (...) {
      av_frame_unref(d.frame);
      throw;
    }
    av_frame_unref(d.frame);
  }
}

// Shared by the decoder object and its thread, so a thread that outlives its
// 0.5 s at close still touches valid memory.
struct H264ViewerDecoder::State {
  FrameCallback callback;
  std::function<Clock::time_point()> now;

  std::mutex mutex;  // guards everything below that is not atomic
  std::condition_variable changed;
  std::deque<Bytes> queue;
  std::optional<std::string> failure;
  std::deque<std::string> tail;
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::atomic<bool> pictures{false};
  std::atomic<Clock::rep> last_picture{0};  // time since the clock's epoch

  // When the current run of decoding errors began and its last error came (no
  // error for INPUT_GAP_SECONDS ends a run); guarded by the mutex.
  std::optional<Clock::time_point> error_run_start;
  std::optional<Clock::time_point> last_error;

  // Touched only by the feeding thread.
  std::optional<Clock::time_point> period_start;
  std::optional<Clock::time_point> last_input;
  bool waiting_for_key = false;

  std::mutex closing;  // one close at a time joins or detaches the thread
  std::thread thread;
  bool done = false;  // the thread has ended; guarded by the mutex

  void record_failure(const std::string& text) {
    std::lock_guard lock(mutex);
    if (!stop && !failure) failure = text;
  }
  void record_error(const std::string& piece) {
    std::string text = app::cut_code_points(
        app::collapse_whitespace(app::replace_invalid_utf8(piece)), ERROR_LINE_CHARS);
    if (text.empty()) return;
    const auto at = now();
    std::lock_guard lock(mutex);
    const auto gap = std::chrono::duration<double>(INPUT_GAP_SECONDS);
    if (!last_error || at - *last_error > gap) error_run_start = at;
    last_error = at;
    tail.push_back(std::move(text));
    while (tail.size() > ERROR_TAIL_LINES) tail.pop_front();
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
  const Avcodec* api = avcodec();
  return api && api->find_decoder(AV_CODEC_ID_H264) != nullptr;
}

std::size_t H264ViewerDecoder::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

namespace {

void decode_units(const std::shared_ptr<H264ViewerDecoder::State>& s,
                  const std::shared_ptr<H264PictureDecoder>& decoder) {
  platform::set_current_thread_name("TQRViewerDecode");
  const auto picture = [&s](const DecodedPicture& p) {
    s->last_picture = s->now().time_since_epoch().count();
    s->pictures = true;
    if (s->callback && !s->stop) s->callback(p);
  };
  try {
    while (!s->stop) {
      Bytes unit;
      {
        std::unique_lock lock(s->mutex);
        if (!s->changed.wait_for(lock, 100ms, [&] { return s->stop || !s->queue.empty(); })) {
          continue;
        }
        if (s->stop) break;
        unit = std::move(s->queue.front());
        s->queue.pop_front();
      }
      decoder->decode(unit, picture);
    }
  } catch (const std::exception& e) {
    s->record_failure(std::string("H.264 decoder output failed: ") + e.what());
  }
}

}  // namespace

void H264ViewerDecoder::start() {
  auto& s = *state_;
  if (s.started.exchange(true)) return;
  // The error sink holds the state weakly: the decoder lives with the thread.
  std::weak_ptr<State> weak = state_;
  auto decoder = std::make_shared<H264PictureDecoder>([weak](const std::string& line) {
    if (const auto state = weak.lock()) state->record_error(line);
  });
  s.thread = std::thread([state = state_, decoder] {
    decode_units(state, decoder);
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->changed.notify_all();
  });
}

void H264ViewerDecoder::raise_failure(const std::string& message) {
  auto& s = *state_;
  std::string detail;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& line : s.tail) {
      if (!detail.empty()) detail += " | ";
      detail += line;
    }
  }
  detail = last_code_points(detail, ERROR_DETAIL_CHARS);
  std::string text = message;
  if (!detail.empty()) text += "; FFmpeg: " + detail;
  throw H264DecodeError(text);
}

void H264ViewerDecoder::check_health() {
  auto& s = *state_;
  if (s.stop) return;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(s.mutex);
    failure = s.failure;
  }
  if (failure) raise_failure(*failure);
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
  // Garbage decodes to garbage pictures, which fool the rule above; the
  // decoder's own error reports do not.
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
    if (s.queue.size() < limit) {
      s.queue.emplace_back(access_unit.begin(), access_unit.end());
      s.waiting_for_key = false;
    } else {
      // The decoder has fallen behind: what waits is stale. Resume at a unit
      // a decoder can start from.
      s.queue.clear();
      if (key) {
        s.queue.emplace_back(access_unit.begin(), access_unit.end());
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
  {
    std::lock_guard lock(s.mutex);
    s.stop = true;
    s.changed.notify_all();
  }
  std::lock_guard closing(s.closing);
  if (!s.thread.joinable()) return;  // never started, or closed already
  if (s.thread.get_id() == std::this_thread::get_id()) {
    s.thread.detach();  // close() called from the callback
    return;
  }
  std::unique_lock lock(s.mutex);
  const bool done = s.changed.wait_for(lock, 500ms, [&] { return s.done; });
  lock.unlock();
  // A thread still busy after its time keeps the shared state and the
  // decoder alive itself.
  if (done) {
    s.thread.join();
  } else {
    s.thread.detach();
  }
}

}  // namespace tqr::video
