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
  // Scaling: one Lanczos pass from the grab's BGRX straight to the encoder's
  // full-range YCbCr 4:4:4 planes, which TurboJPEG then takes without a
  // colour conversion of its own.
  SwsContext* scaler = nullptr;
  PictureSize scaler_from;
  PictureSize scaler_to;
  std::vector<std::uint8_t> planes;  // Y, Cb, Cr, each to.width x to.height
  unsigned char* output = nullptr;   // TurboJPEG's buffer, grown as needed
  unsigned long output_capacity = 0;

  ~State() {
    if (compressor) tjDestroy(compressor);
    if (scaler) sws_freeContext(scaler);
    if (output) tjFree(output);
  }

  void reserve_output(int width, int height) {
    const unsigned long bound = tjBufSize(width, height, TJSAMP_444);
    if (bound <= output_capacity) return;
    if (output) tjFree(output);
    output = tjAlloc(static_cast<int>(bound));
    if (!output) throw std::bad_alloc();
    output_capacity = bound;
  }

  [[noreturn]] void fail() {
    throw std::runtime_error(std::string("JPEG encoding failed: ") + tjGetErrorStr2(compressor));
  }

  // Scales `image` into `planes`; returns the planes' size.
  PictureSize scale_to_planes(const platform::BgraImage& image, PictureSize to) {
    const PictureSize from{image.width, image.height};
    // One scaler per pair of sizes; libswscale's own cache would build a new
    // one every frame, since it adds flags of its own to the context.
    if (!scaler || from != scaler_from || to != scaler_to) {
      if (scaler) sws_freeContext(scaler);
      scaler = sws_getContext(from.width, from.height, AV_PIX_FMT_BGR0, to.width, to.height,
                              AV_PIX_FMT_YUV444P, SWS_LANCZOS, nullptr, nullptr, nullptr);
      if (!scaler) throw std::runtime_error("libswscale could not set up the Lanczos scaler");
      // JPEG's YCbCr is BT.601 over the full 0-255 range.
      const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
      sws_setColorspaceDetails(scaler, bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);
      scaler_from = from;
      scaler_to = to;
    }
    const std::size_t plane = static_cast<std::size_t>(to.width) * to.height;
    planes.resize(plane * 3);
    const std::uint8_t* source[4] = {image.data, nullptr, nullptr, nullptr};
    const int source_stride[4] = {static_cast<int>(image.stride), 0, 0, 0};
    std::uint8_t* target[4] = {planes.data(), planes.data() + plane, planes.data() + 2 * plane,
                               nullptr};
    const int target_stride[4] = {to.width, to.width, to.width, 0};
    if (sws_scale(scaler, source, source_stride, 0, from.height, target, target_stride) !=
        to.height) {
      throw std::runtime_error("libswscale could not scale the picture");
    }
    return to;
  }

  void compress_planes(PictureSize size, int quality, std::vector<std::uint8_t>& jpeg) {
    reserve_output(size.width, size.height);
    const std::size_t plane = static_cast<std::size_t>(size.width) * size.height;
    const unsigned char* source[3] = {planes.data(), planes.data() + plane,
                                      planes.data() + 2 * plane};
    const int strides[3] = {size.width, size.width, size.width};
    unsigned long length = output_capacity;
    if (tjCompressFromYUVPlanes(compressor, source, size.width, strides, size.height, TJSAMP_444,
                                &output, &length, quality,
                                TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) != 0) {
      fail();
    }
    jpeg.assign(output, output + length);
  }
};

JpegEncoder::JpegEncoder() : state_(std::make_unique<State>()) {
  state_->compressor = tjInitCompress();
  if (!state_->compressor) throw std::runtime_error("TurboJPEG could not start an encoder");
}

JpegEncoder::~JpegEncoder() = default;

PictureSize JpegEncoder::scale(const platform::BgraImage& image, int max_width) {
  const PictureSize out = scaled_size(image.width, image.height, max_width);
  if (out.width == image.width && out.height == image.height) return out;
  return state_->scale_to_planes(image, out);
}

void JpegEncoder::compress_scaled(int quality, std::vector<std::uint8_t>& jpeg) {
  state_->compress_planes(state_->scaler_to, quality, jpeg);
}

void JpegEncoder::compress(const platform::BgraImage& image, int quality,
                           std::vector<std::uint8_t>& jpeg) {
  state_->reserve_output(image.width, image.height);
  unsigned long size = state_->output_capacity;
  // TJPF_BGRX reads the grab's own byte order; the colour conversion happens
  // inside the encoder, in the same pass as the DCT input.
  if (tjCompress2(state_->compressor, image.data, image.width, static_cast<int>(image.stride),
                  image.height, TJPF_BGRX, &state_->output, &size, TJSAMP_444, quality,
                  TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) != 0) {
    state_->fail();
  }
  jpeg.assign(state_->output, state_->output + size);
}

void JpegEncoder::encode(const platform::BgraImage& image, int max_width, int quality,
                         std::vector<std::uint8_t>& jpeg) {
  const PictureSize out = scaled_size(image.width, image.height, max_width);
  if (out.width == image.width && out.height == image.height) {
    compress(image, quality, jpeg);
    return;
  }
  state_->compress_planes(state_->scale_to_planes(image, out), quality, jpeg);
}

}  // namespace tqr::video
