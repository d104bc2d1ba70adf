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
  // A picture written in 64 KB turns with the encoder's reads takes a switch
  // between the two for each; with room for it, it lands in one write (at
  // 1920x1080 here 0.8-1.0 ms instead of 1.4-2.3).
  encoder.grow_input_pipe(video::nv12_bytes(width_, height_));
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
      const bool fresh = changed || !image;
      if (fresh) {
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
      write_picture(encoder, *image, fresh, pointer);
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
                                bool fresh, const std::optional<platform::PointerImage>& pointer) {
  // The encoder takes NV12, its own format: converting here is faster than
  // FFmpeg's converter and puts 12 bits a pixel through the pipe instead of 32.
  const auto width = static_cast<std::size_t>(image.width);
  if (fresh) {
    picture_.resize(video::nv12_bytes(image.width, image.height));
    video::bgrx_to_nv12(image.data, image.stride, image.width, image.height, 0, image.height,
                        picture_.data());
  }
  // The rows under the pointer (from an even row, as the chroma rows pair
  // them) go out from a copy it is drawn on: the grab itself stays as the
  // screen is, to be sent again when only the pointer moves.
  int top = 0;
  int bottom = 0;
  if (pointer && pointer->left < image.width && pointer->left + pointer->width > 0) {
    top = std::clamp(pointer->top, 0, image.height) / 2 * 2;
    bottom = std::min((std::clamp(pointer->top + pointer->height, 0, image.height) + 1) / 2 * 2,
                      image.height);
  }
  const auto write = [&encoder](const std::uint8_t* from, std::size_t bytes) {
    if (bytes > 0) encoder.write_input(reinterpret_cast<const char*>(from), bytes);
  };
  if (top >= bottom) {
    write(picture_.data(), picture_.size());
    return;
  }
  const std::size_t row_bytes = width * 4;
  const int rows = bottom - top;
  band_.resize(static_cast<std::size_t>(rows) * row_bytes);
  for (int y = top; y < bottom; ++y) {
    std::memcpy(band_.data() + static_cast<std::size_t>(y - top) * row_bytes,
                image.data + static_cast<std::size_t>(y) * image.stride, row_bytes);
  }
  video::draw_pointer(band_.data(), image.width, top, rows, row_bytes, *pointer);
  band_nv12_.resize(video::nv12_bytes(image.width, rows));
  video::bgrx_to_nv12(band_.data(), row_bytes, image.width, rows, 0, rows, band_nv12_.data());

  // Luma rows, then chroma rows (one for two luma rows), each plane with the
  // band's rows in place of the grab's.
  const std::size_t luma_bytes = width * static_cast<std::size_t>(image.height);
  const std::size_t chroma_row = (width + 1) / 2 * 2;
  const std::uint8_t* luma = picture_.data();
  const std::uint8_t* chroma = luma + luma_bytes;
  const std::size_t band_luma = width * static_cast<std::size_t>(rows);
  const auto chroma_rows = [](int luma_rows) {
    return static_cast<std::size_t>(luma_rows + 1) / 2;
  };
  write(luma, width * static_cast<std::size_t>(top));
  write(band_nv12_.data(), band_luma);
  write(luma + width * static_cast<std::size_t>(bottom),
        luma_bytes - width * static_cast<std::size_t>(bottom));
  write(chroma, chroma_row * chroma_rows(top));
  write(band_nv12_.data() + band_luma, band_nv12_.size() - band_luma);
  write(chroma + chroma_row * chroma_rows(bottom),
        chroma_row * (chroma_rows(image.height) - chroma_rows(bottom)));
}

}  // namespace tqr::host
