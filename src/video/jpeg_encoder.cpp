#include "video/jpeg_encoder.h"

#include <turbojpeg.h>

#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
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
  int scaler_threads = 0;  // 0: one per core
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
      scaler = make_scaler(from, to);
      scaler_from = from;
      scaler_to = to;
    }
    const std::size_t plane = static_cast<std::size_t>(to.width) * to.height;
    planes.resize(plane * 3);
    // The frame interface is the one that runs the scaler's threads: each
    // thread scales a band of output rows from the whole grab. Both frames
    // borrow the memory they describe (the grab, the encoder's planes).
    FramePointer source = borrowed_frame(AV_PIX_FMT_BGR0, from);
    source->data[0] = const_cast<std::uint8_t*>(image.data);
    source->linesize[0] = static_cast<int>(image.stride);
    source->buf[0] = borrow(source->data[0], image.stride * static_cast<std::size_t>(from.height));
    FramePointer target = borrowed_frame(AV_PIX_FMT_YUV444P, to);
    for (int i = 0; i < 3; ++i) {
      target->data[i] = planes.data() + i * plane;
      target->linesize[i] = to.width;
    }
    target->buf[0] = borrow(planes.data(), planes.size());
    if (!source->buf[0] || !target->buf[0]) throw std::bad_alloc();
    if (sws_scale_frame(scaler, target.get(), source.get()) < 0) {
      throw std::runtime_error("libswscale could not scale the picture");
    }
    return to;
  }

  struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
  };
  using FramePointer = std::unique_ptr<AVFrame, FrameFree>;

  static FramePointer borrowed_frame(AVPixelFormat format, PictureSize size) {
    FramePointer frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    frame->format = format;
    frame->width = size.width;
    frame->height = size.height;
    return frame;
  }

  // A reference-counted buffer over memory someone else owns: the frame
  // interface wants one, and freeing it leaves the memory alone.
  static AVBufferRef* borrow(std::uint8_t* data, std::size_t size) {
    return av_buffer_create(
        data, size, [](void*, std::uint8_t*) {}, nullptr, 0);
  }

  SwsContext* make_scaler(PictureSize from, PictureSize to) const {
    SwsContext* context = sws_alloc_context();
    if (!context) throw std::bad_alloc();
    const bool ok = av_opt_set_int(context, "srcw", from.width, 0) >= 0 &&
                    av_opt_set_int(context, "srch", from.height, 0) >= 0 &&
                    av_opt_set_int(context, "src_format", AV_PIX_FMT_BGR0, 0) >= 0 &&
                    av_opt_set_int(context, "dstw", to.width, 0) >= 0 &&
                    av_opt_set_int(context, "dsth", to.height, 0) >= 0 &&
                    av_opt_set_int(context, "dst_format", AV_PIX_FMT_YUV444P, 0) >= 0 &&
                    av_opt_set_int(context, "sws_flags", SWS_LANCZOS, 0) >= 0 &&
                    av_opt_set_int(context, "threads", scaler_threads, 0) >= 0 &&
                    sws_init_context(context, nullptr, nullptr) >= 0;
    if (!ok) {
      sws_freeContext(context);
      throw std::runtime_error("libswscale could not set up the Lanczos scaler");
    }
    // JPEG's YCbCr is BT.601 over the full 0-255 range (the scaler hands
    // this on to the contexts of its threads).
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(context, bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);
    return context;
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

JpegEncoder::JpegEncoder(int scaler_threads) : state_(std::make_unique<State>()) {
  state_->scaler_threads = scaler_threads;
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
