#include "video/capture.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>

#include "app/latency_trace.h"

namespace tqr::video {

namespace {

constexpr int CAPTURE_ATTEMPTS = 3;
constexpr auto CAPTURE_RETRY_DELAY = std::chrono::milliseconds(50);
// The record of a system that has no screen to ask.
constexpr ScreenSize NO_SCREEN_SIZE{1920, 1080};

}  // namespace

ScreenSize desktop_size() {
  if (auto size = platform::primary_screen_size()) return *size;
  auto capturer = platform::ScreenCapturer::create();
  const platform::BgraImage image = capturer->grab();
  return {image.width, image.height};
}

platform::MonitorRect primary_monitor() {
  if (auto area = platform::primary_monitor_rect()) return *area;
  const ScreenSize size = desktop_size();
  return {0, 0, size.width, size.height, true};
}

std::vector<MonitorRecord> order_monitors(const std::vector<platform::MonitorRect>& found,
                                          ScreenSize fallback) {
  std::vector<MonitorRecord> records;
  for (const auto& m : found) records.push_back({0, m.x, m.y, m.width, m.height, m.primary});
  if (records.empty()) records.push_back({0, 0, 0, fallback.width, fallback.height, true});
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return std::tuple(!a.primary, a.x, a.y) < std::tuple(!b.primary, b.x, b.y);
  });
  for (std::size_t i = 0; i < records.size(); ++i) records[i].index = static_cast<int>(i);
  return records;
}

std::vector<MonitorRecord> list_monitors() {
  const platform::MonitorEnumeration found = platform::enumerate_monitors();
  if (!found.error.empty()) spdlog::debug("Could not enumerate monitors: {}", found.error);
  ScreenSize fallback = NO_SCREEN_SIZE;
  if (found.monitors.empty()) {
    try {
      fallback = desktop_size();
    } catch (const CaptureSystemError&) {
    }
  }
  return order_monitors(found.monitors, fallback);
}

JpegCapture::JpegCapture() : JpegCapture(platform::ScreenCapturer::create()) {}

JpegCapture::JpegCapture(std::unique_ptr<platform::ScreenCapturer> capturer)
    : capturer_(std::move(capturer)) {}

platform::BgraImage JpegCapture::grab_with_retries() {
  std::optional<platform::BgraImage> image;
  std::optional<CaptureSystemError> last_error;
  for (int attempt = 0; attempt < CAPTURE_ATTEMPTS && !image; ++attempt) {
    try {
      image = capturer_->grab();
    } catch (const CaptureSystemError&) {
      try {
        image = capturer_->grab_fallback();
      } catch (const CaptureSystemError& e) {
        last_error = e;
        if (attempt + 1 < CAPTURE_ATTEMPTS) std::this_thread::sleep_for(CAPTURE_RETRY_DELAY);
      }
    }
  }
  if (!image) {
    if (last_error) throw *last_error;
    throw CaptureSystemError("Desktop capture failed");
  }
  return *image;
}

JpegFrame JpegCapture::encode(const platform::BgraImage& image, int max_width, int quality) {
  JpegFrame frame;
  frame.width = image.width;
  frame.height = image.height;
  encoder_.encode(image, max_width, quality, frame.jpeg);
  return frame;
}

JpegFrame JpegCapture::capture_jpeg(int max_width, int quality) {
  last_encoded_.reset();
  return encode(grab_with_retries(), max_width, quality);
}

std::optional<JpegFrame> JpegCapture::capture_changed_jpeg(int max_width, int quality) {
  const platform::BgraImage image = grab_with_retries();
  app::trace_stage("captured");
  std::vector<std::uint32_t> sample = grab_sample(image);
  // Only a grab that could equal the last one is digested: when the samples
  // already differ (a moving screen), the full read of the pixels is saved.
  std::optional<std::uint64_t> digest;
  if (!last_encoded_ || last_encoded_->sample == sample) {
    digest = grab_digest(image);
    if (last_encoded_ && last_encoded_->digest == digest && last_encoded_->max_width == max_width &&
        last_encoded_->quality == quality) {
      return std::nullopt;
    }
  }
  // Forgotten first: an encoding that throws must not leave a digest behind
  // for a picture the caller never got.
  last_encoded_.reset();
  JpegFrame frame = encode(image, max_width, quality);
  app::trace_stage("encoded");
  last_encoded_ = Encoded{std::move(sample), digest, max_width, quality};
  return frame;
}

std::vector<std::uint32_t> grab_sample(const platform::BgraImage& image) {
  constexpr int STEP = 16;
  std::vector<std::uint32_t> sample;
  sample.reserve(static_cast<std::size_t>((image.width + STEP - 1) / STEP) *
                     ((image.height + STEP - 1) / STEP) +
                 2);
  sample.push_back(static_cast<std::uint32_t>(image.width));
  sample.push_back(static_cast<std::uint32_t>(image.height));
  for (int y = 0; y < image.height; y += STEP) {
    const std::uint8_t* row = image.data + static_cast<std::size_t>(y) * image.stride;
    for (int x = 0; x < image.width; x += STEP) {
      std::uint32_t pixel;
      std::memcpy(&pixel, row + static_cast<std::size_t>(x) * 4, sizeof pixel);
      sample.push_back(pixel);
    }
  }
  return sample;
}

std::uint64_t grab_digest(const platform::BgraImage& image) {
  // Four independent lanes of multiply-rotate rounds keep the multiplier
  // busy on every cycle, so the digest runs at the speed of memory (about
  // 1 ms for a 1920x1080 grab) where a cryptographic hash would take several.
  constexpr std::uint64_t PRIME_1 = 0x9E3779B185EBCA87ULL;
  constexpr std::uint64_t PRIME_2 = 0xC2B2AE3D27D4EB4FULL;
  constexpr std::uint64_t PRIME_3 = 0x165667B19E3779F9ULL;
  auto round = [](std::uint64_t lane, std::uint64_t input) {
    return std::rotl(lane + input * PRIME_2, 31) * PRIME_1;
  };
  auto load = [](const std::uint8_t* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
  };
  std::uint64_t lanes[4] = {PRIME_1 + PRIME_2, PRIME_2, 0, 0 - PRIME_1};
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.data + static_cast<std::size_t>(y) * image.stride;
    std::size_t at = 0;
    for (; at + 32 <= row_bytes; at += 32) {
      lanes[0] = round(lanes[0], load(row + at));
      lanes[1] = round(lanes[1], load(row + at + 8));
      lanes[2] = round(lanes[2], load(row + at + 16));
      lanes[3] = round(lanes[3], load(row + at + 24));
    }
    for (; at < row_bytes; at += 4) {  // rows are whole 4-byte pixels
      std::uint32_t pixel;
      std::memcpy(&pixel, row + at, sizeof pixel);
      lanes[0] = round(lanes[0], pixel ^ PRIME_3);
    }
  }
  std::uint64_t digest = std::rotl(lanes[0], 1) + std::rotl(lanes[1], 7) + std::rotl(lanes[2], 12) +
                         std::rotl(lanes[3], 18);
  digest ^=
      (static_cast<std::uint64_t>(image.width) << 32 | static_cast<std::uint32_t>(image.height)) *
      PRIME_3;
  // Final mix, so that every input bit reaches every digest bit.
  digest ^= digest >> 33;
  digest *= PRIME_2;
  digest ^= digest >> 29;
  digest *= PRIME_3;
  digest ^= digest >> 32;
  return digest;
}

JpegFrame capture_jpeg(int max_width, int quality) {
  JpegCapture capture;
  return capture.capture_jpeg(max_width, quality);
}

void draw_pointer(std::uint8_t* band, int width, int first_row, int rows, std::size_t stride,
                  const platform::PointerImage& pointer) {
  if (pointer.width <= 0 || pointer.height <= 0 ||
      pointer.argb.size() < static_cast<std::size_t>(pointer.width) * pointer.height) {
    return;
  }
  const int top = std::max(pointer.top, first_row);
  const int bottom = std::min(pointer.top + pointer.height, first_row + rows);
  const int left = std::max(pointer.left, 0);
  const int right = std::min(pointer.left + pointer.width, width);
  for (int y = top; y < bottom; ++y) {
    std::uint8_t* row = band + static_cast<std::size_t>(y - first_row) * stride;
    const std::uint32_t* source =
        pointer.argb.data() + static_cast<std::size_t>(y - pointer.top) * pointer.width;
    for (int x = left; x < right; ++x) {
      const std::uint32_t argb = source[x - pointer.left];
      const unsigned alpha = argb >> 24;
      std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 4;
      for (int channel = 0; channel < 3; ++channel) {
        const unsigned colour = (argb >> (8 * channel)) & 0xff;
        const unsigned under = pixel[channel] * (255 - alpha);
        pixel[channel] = static_cast<std::uint8_t>(std::min(255u, colour + (under + 127) / 255));
      }
    }
  }
}

std::size_t nv12_bytes(int width, int height) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  return w * h + (w + 1) / 2 * 2 * ((h + 1) / 2);
}

namespace {

// The row loops are inlined into each build of the conversion below.
#if defined(__GNUC__) || defined(__clang__)
#define TQR_INLINE_ALWAYS [[gnu::always_inline]] inline
#else
#define TQR_INLINE_ALWAYS inline
#endif

// Fixed point with 8 fractional bits. The loops are kept plain so that the
// compiler turns them into vector code (a 1920x1080 picture in 1.2 ms at -O3
// on one processor here, against 5-6 ms in FFmpeg's own converter; 0.8 ms
// where they are built for AVX2, below).
TQR_INLINE_ALWAYS void luma_row(const std::uint8_t* bgrx, std::size_t width, std::uint8_t* out) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint8_t* p = bgrx + x * 4;
    out[x] = static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
  }
}

// The chroma of each 2 x 2 block is that of its mean colour: sums of four
// pixels, hence the 10-bit shift.
TQR_INLINE_ALWAYS void chroma_row(const std::uint8_t* top, const std::uint8_t* below,
                                  std::size_t pairs, std::uint8_t* out) {
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::uint8_t* a = top + i * 8;
    const std::uint8_t* c = below + i * 8;
    const int blue = a[0] + a[4] + c[0] + c[4];
    const int green = a[1] + a[5] + c[1] + c[5];
    const int red = a[2] + a[6] + c[2] + c[6];
    out[2 * i] =
        static_cast<std::uint8_t>(((-38 * red - 74 * green + 112 * blue + 512) >> 10) + 128);
    out[2 * i + 1] =
        static_cast<std::uint8_t>(((112 * red - 94 * green - 18 * blue + 512) >> 10) + 128);
  }
}

TQR_INLINE_ALWAYS void convert_to_nv12(const std::uint8_t* bgrx, std::size_t stride, int width,
                                       int height, int first_row, int rows, std::uint8_t* nv12) {
  const auto w = static_cast<std::size_t>(width);
  const std::size_t pairs = (w + 1) / 2;
  std::uint8_t* const chroma_plane = nv12 + w * static_cast<std::size_t>(height);
  const int last = std::min(first_row + rows, height);
  for (int y = first_row; y < last; y += 2) {
    const std::uint8_t* top = bgrx + static_cast<std::size_t>(y - first_row) * stride;
    // An odd last row stands in for the row below it, an odd last column for
    // the column after it.
    const std::uint8_t* below = y + 1 < last ? top + stride : top;
    luma_row(top, w, nv12 + static_cast<std::size_t>(y) * w);
    if (y + 1 < last) luma_row(below, w, nv12 + static_cast<std::size_t>(y + 1) * w);
    std::uint8_t* chroma = chroma_plane + static_cast<std::size_t>(y / 2) * pairs * 2;
    chroma_row(top, below, w / 2, chroma);
    if (w % 2 != 0) {
      std::uint8_t edge_top[8];
      std::uint8_t edge_below[8];
      for (int copy = 0; copy < 2; ++copy) {
        std::copy(top + (w - 1) * 4, top + w * 4, edge_top + copy * 4);
        std::copy(below + (w - 1) * 4, below + w * 4, edge_below + copy * 4);
      }
      chroma_row(edge_top, edge_below, 1, chroma + (pairs - 1) * 2);
    }
  }
}

// The same loops for processors with AVX2, chosen when the program runs: the
// build itself targets the x86-64 baseline.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define TQR_NV12_AVX2 1
__attribute__((target("avx2"))) void convert_to_nv12_avx2(const std::uint8_t* bgrx,
                                                          std::size_t stride, int width, int height,
                                                          int first_row, int rows,
                                                          std::uint8_t* nv12) {
  convert_to_nv12(bgrx, stride, width, height, first_row, rows, nv12);
}
#endif

}  // namespace

void bgrx_to_nv12(const std::uint8_t* bgrx, std::size_t stride, int width, int height,
                  int first_row, int rows, std::uint8_t* nv12) {
#ifdef TQR_NV12_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return convert_to_nv12_avx2(bgrx, stride, width, height, first_row, rows, nv12);
#endif
  convert_to_nv12(bgrx, stride, width, height, first_row, rows, nv12);
}

}  // namespace tqr::video
