#include "video/jpeg_encoder.h"

#include <turbojpeg.h>

#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tqr::video {

PictureSize scaled_size(int width, int height, int max_width) {
  if (width <= max_width) return {width, height};
  const long long numerator = static_cast<long long>(height) * max_width;
  long long h = numerator / width;
  const long long twice_rest = 2 * (numerator % width);
  if (twice_rest > width || (twice_rest == width && h % 2 == 1)) ++h;
  return {max_width, static_cast<int>(h < 1 ? 1 : h)};
}

struct JpegEncoder::State {
  tjhandle compressor = nullptr;
  SwsContext* scaler = nullptr;
  std::vector<std::uint8_t> scaled;  // BGRX rows of the scaled picture
  unsigned char* output = nullptr;   // TurboJPEG's buffer, grown as needed
  unsigned long output_capacity = 0;

  ~State() {
    if (compressor) tjDestroy(compressor);
    if (scaler) sws_freeContext(scaler);
    if (output) tjFree(output);
  }
};

JpegEncoder::JpegEncoder() : state_(std::make_unique<State>()) {
  state_->compressor = tjInitCompress();
  if (!state_->compressor) throw std::runtime_error("TurboJPEG could not start an encoder");
}

JpegEncoder::~JpegEncoder() = default;

platform::BgraImage JpegEncoder::scale(const platform::BgraImage& image, int max_width) {
  const PictureSize out = scaled_size(image.width, image.height, max_width);
  if (out.width == image.width && out.height == image.height) return image;
  // The same context serves every frame of the same sizes.
  state_->scaler = sws_getCachedContext(state_->scaler, image.width, image.height,
                                        AV_PIX_FMT_BGR0, out.width, out.height, AV_PIX_FMT_BGR0,
                                        SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                        nullptr, nullptr, nullptr);
  if (!state_->scaler) throw std::runtime_error("libswscale could not set up the Lanczos scaler");
  const std::size_t stride = static_cast<std::size_t>(out.width) * 4;
  state_->scaled.resize(stride * static_cast<std::size_t>(out.height));
  const std::uint8_t* source[4] = {image.data, nullptr, nullptr, nullptr};
  const int source_stride[4] = {static_cast<int>(image.stride), 0, 0, 0};
  std::uint8_t* target[4] = {state_->scaled.data(), nullptr, nullptr, nullptr};
  const int target_stride[4] = {static_cast<int>(stride), 0, 0, 0};
  const int rows =
      sws_scale(state_->scaler, source, source_stride, 0, image.height, target, target_stride);
  if (rows != out.height) throw std::runtime_error("libswscale could not scale the picture");
  return {state_->scaled.data(), out.width, out.height, stride};
}

void JpegEncoder::compress(const platform::BgraImage& image, int quality,
                           std::vector<std::uint8_t>& jpeg) {
  const unsigned long bound = tjBufSize(image.width, image.height, TJSAMP_444);
  if (bound > state_->output_capacity) {
    if (state_->output) tjFree(state_->output);
    state_->output = tjAlloc(static_cast<int>(bound));
    if (!state_->output) throw std::bad_alloc();
    state_->output_capacity = bound;
  }
  unsigned long size = state_->output_capacity;
  // TJPF_BGRX reads the grab's own byte order; the colour conversion happens
  // inside the encoder, in the same pass as the DCT input.
  if (tjCompress2(state_->compressor, image.data, image.width, static_cast<int>(image.stride),
                  image.height, TJPF_BGRX, &state_->output, &size, TJSAMP_444, quality,
                  TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) != 0) {
    throw std::runtime_error(std::string("JPEG encoding failed: ") +
                             tjGetErrorStr2(state_->compressor));
  }
  jpeg.assign(state_->output, state_->output + size);
}

void JpegEncoder::encode(const platform::BgraImage& image, int max_width, int quality,
                         std::vector<std::uint8_t>& jpeg) {
  compress(scale(image, max_width), quality, jpeg);
}

}  // namespace tqr::video
