#include "host/picture_feed.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "app/latency_trace.h"
#include "platform/process.h"
#include "platform/thread_name.h"
#include "video/capture.h"
#include "video/stream_adapter.h"

namespace tqr::host {

namespace {

using namespace std::chrono_literals;

bool same_place(const std::optional<platform::PointerImage>& a,
                const std::optional<platform::PointerImage>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->left == b->left && a->top == b->top && a->serial == b->serial;
}

}  // namespace

std::unique_ptr<PictureFeed> PictureFeed::create(const CapturerFactory& make_capturer,
                                                 const ChangesFactory& make_changes) {
  if (!make_capturer || !make_changes) return nullptr;
  std::unique_ptr<PictureFeed> feed(new PictureFeed);
  // Its reports only touch the members made before it.
  PictureFeed* reported = feed.get();
  feed->changes_ = make_changes([reported] { reported->on_change(); });
  if (!feed->changes_) return nullptr;
  try {
    feed->capturer_ = make_capturer();
    if (!feed->capturer_) return nullptr;
    const platform::BgraImage image = feed->capturer_->grab();
    feed->width_ = image.width;
    feed->height_ = image.height;
  } catch (const std::exception& e) {
    spdlog::debug("H.264 pictures grabbed by the encoder: the host's own grab failed: {}",
                  e.what());
    return nullptr;
  }
  return feed;
}

PictureFeed::~PictureFeed() = default;

video::GrabInput PictureFeed::input() const {
  return video::fed_input(width_, height_);
}

void PictureFeed::on_change() {
  {
    std::lock_guard lock(mutex_);
    changed_ = true;
  }
  woken_.notify_all();
}

void PictureFeed::wake() {
  { std::lock_guard lock(mutex_); }  // a run between its check and its wait sees the stop
  woken_.notify_all();
}

void PictureFeed::run(platform::ChildProcess& encoder, const std::atomic<bool>& stop) {
  platform::set_current_thread_name("TQRH264Feed");
  {
    std::lock_guard lock(mutex_);
    changed_ = true;  // a new encoder needs its first picture at once
  }
  const auto picture_time = std::chrono::microseconds(1'000'000 / MAX_FPS);
  video::CaptureWarningLimiter warnings;
  std::optional<platform::BgraImage> image;  // the last grab: valid until the next one
  std::optional<platform::PointerImage> pointer;
  Clock::time_point written;  // the last picture's, none yet
  Clock::time_point grabbed;  // the last grab's
  try {
    for (;;) {
      bool changed = false;
      {
        std::unique_lock lock(mutex_);
        woken_.wait_for(lock, POINTER_POLL, [&] { return stop.load() || changed_; });
        if (stop) break;
        // A change within a picture's time of the last grab waits for the rest
        // of it; the pictures sent again for a wanted key do not hold it back.
        const auto due = grabbed + picture_time;
        if (changed_ && Clock::now() < due) {
          woken_.wait_until(lock, due, [&] { return stop.load(); });
          if (stop) break;
        }
        // A watch that ended (its display went away) no longer says when: every
        // round grabs, as the encoder's own grabber would.
        changed = std::exchange(changed_, false) || !changes_->watching();
      }
      auto now_pointer = capturer_->pointer();
      const bool moved = !same_place(now_pointer, pointer);
      // Each round waits a poll's time unless woken by a change, so a wanted key
      // sends at most the full rate.
      if (!changed && !moved && !key_wanted_ && image && Clock::now() - written < REFRESH) {
        continue;
      }
      if (changed || !image) {
        try {
          image = capturer_->grab();
        } catch (const platform::CaptureSystemError& e) {
          image.reset();
          if (auto line = warnings.on_capture_failed(Clock::now(), e.what())) {
            spdlog::warn("{}", *line);
          }
          std::unique_lock lock(mutex_);
          changed_ = true;
          woken_.wait_for(lock, 500ms, [&] { return stop.load(); });
          continue;
        }
        grabbed = Clock::now();
        app::trace_stage("captured");
        if (image->width != width_ || image->height != height_) {
          // The encoder reads pictures of the old size: ending its input ends
          // the stream, which starts again on JPEG at the new size.
          spdlog::info("H.264 pictures end: the screen is now {}x{} instead of {}x{}", image->width,
                       image->height, width_, height_);
          break;
        }
      }
      pointer = std::move(now_pointer);
      write_picture(encoder, *image, pointer);
      written = Clock::now();
    }
  } catch (const std::system_error& e) {
    // The encoder stopped reading: it ended or is being stopped.
    spdlog::debug("H.264 pictures end: {}", e.what());
  } catch (const std::exception& e) {
    spdlog::error("H.264 pictures end: {}", e.what());
  }
  try {
    encoder.close_input();
  } catch (const std::exception&) {
  }
}

void PictureFeed::write_picture(platform::ChildProcess& encoder, const platform::BgraImage& image,
                                const std::optional<platform::PointerImage>& pointer) {
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  auto write_rows = [&](int from, int to) {
    if (from >= to) return;
    const auto* first = reinterpret_cast<const char*>(image.data) + from * image.stride;
    if (image.stride == row_bytes) {
      encoder.write_input(first, static_cast<std::size_t>(to - from) * row_bytes);
      return;
    }
    for (int y = from; y < to; ++y) {
      encoder.write_input(first + (y - from) * image.stride, row_bytes);
    }
  };
  // The rows under the pointer go out from a copy it is drawn on: the grab
  // itself stays as the screen is, to be sent again when only the pointer moves.
  int top = 0;
  int bottom = 0;
  if (pointer && pointer->left < image.width && pointer->left + pointer->width > 0) {
    top = std::clamp(pointer->top, 0, image.height);
    bottom = std::clamp(pointer->top + pointer->height, 0, image.height);
  }
  write_rows(0, top);
  if (top < bottom) {
    band_.resize(static_cast<std::size_t>(bottom - top) * row_bytes);
    for (int y = top; y < bottom; ++y) {
      std::memcpy(band_.data() + static_cast<std::size_t>(y - top) * row_bytes,
                  image.data + static_cast<std::size_t>(y) * image.stride, row_bytes);
    }
    video::draw_pointer(band_.data(), image.width, top, bottom - top, row_bytes, *pointer);
    encoder.write_input(reinterpret_cast<const char*>(band_.data()), band_.size());
  }
  write_rows(std::max(top, bottom), image.height);
}

}  // namespace tqr::host
