#include "video/jpeg_encoder.h"

#include <turbojpeg.h>

// jpeglib.h wants FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

extern "C" {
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

namespace {

// Output rows of the scaled picture the scaler has finished, for an encoder
// that starts on the top rows while the scaler still works on the rest.
class ScaledRows {
 public:
  void publish(int rows) {
    {
      std::lock_guard lock(mutex_);
      rows_ = rows;
    }
    changed_.notify_all();
  }
  void fail(std::string why) {
    {
      std::lock_guard lock(mutex_);
      failure_ = std::move(why);
      failed_ = true;
    }
    changed_.notify_all();
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  // Waits until `rows` rows are there; false when the scaler failed first.
  bool wait_for(int rows) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return rows_ >= rows || failed_; });
    return !failed_;
  }
  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int rows_ = 0;
  bool failed_ = false;
  bool cancelled_ = false;
  std::string failure_;
};

// libjpeg's raw-data interface, set up as TurboJPEG's own encoder from YCbCr
// planes sets it up (baseline, no optimisation pass, accurate DCT, JFIF
// header, 4:4:4), so the bytes are the same as tjCompressFromYUVPlanes gives;
// unlike TurboJPEG, it can take the planes eight rows at a time while the
// scaler is still writing the rows below.
class RawPlaneEncoder {
 public:
  RawPlaneEncoder() {
    info_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = &on_error;
    errors_.manager.output_message = [](j_common_ptr) {};  // warnings are not printed
    jpeg_create_compress(&info_);
    destination_.manager.init_destination = &on_start;
    destination_.manager.empty_output_buffer = &on_full;
    destination_.manager.term_destination = &on_end;
    destination_.buffer = &buffer_;
    info_.dest = &destination_.manager;
  }
  ~RawPlaneEncoder() { jpeg_destroy_compress(&info_); }
  RawPlaneEncoder(const RawPlaneEncoder&) = delete;
  RawPlaneEncoder& operator=(const RawPlaneEncoder&) = delete;

  // Encodes the three planes (each size.width wide, rows `stride` bytes apart)
  // into `jpeg`. Before a group of rows is read, `rows` is asked to wait for
  // them; when it reports a failure, the encoding is abandoned and false is
  // returned. Throws std::runtime_error when libjpeg fails.
  bool encode(const std::uint8_t* const planes[3], int stride, PictureSize size, int quality,
              ScaledRows* rows, std::vector<std::uint8_t>& jpeg) {
    if (buffer_.size() < 64 * 1024) buffer_.resize(64 * 1024);
    job_ = Job{planes, stride, size, quality, rows, false};
    // Only plain values live in this frame across the jump.
    if (setjmp(errors_.jump)) {
      jpeg_abort_compress(&info_);
      throw std::runtime_error(std::string("JPEG encoding failed: ") + errors_.message);
    }
    run();
    if (job_.abandoned) return false;
    jpeg.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(destination_.used));
    return true;
  }

 private:
  struct Job {
    const std::uint8_t* const* planes = nullptr;
    int stride = 0;
    PictureSize size;
    int quality = 0;
    ScaledRows* rows = nullptr;
    bool abandoned = false;
  };

  void run() {
    const PictureSize size = job_.size;
    info_.image_width = static_cast<JDIMENSION>(size.width);
    info_.image_height = static_cast<JDIMENSION>(size.height);
    info_.in_color_space = JCS_RGB;
    info_.input_components = 3;
    jpeg_set_defaults(&info_);
    jpeg_set_quality(&info_, job_.quality, TRUE);
    info_.dct_method = JDCT_ISLOW;
    jpeg_set_colorspace(&info_, JCS_YCbCr);
    for (int i = 0; i < 3; ++i) {
      info_.comp_info[i].h_samp_factor = 1;
      info_.comp_info[i].v_samp_factor = 1;
    }
    info_.raw_data_in = TRUE;
    jpeg_start_compress(&info_, TRUE);
    // The encoder reads whole 8x8 blocks: a picture whose size is not a
    // multiple of 8 has its last column and last row repeated out to the
    // block's edge, in a scratch copy of the rows.
    const int padded_width = (size.width + DCTSIZE - 1) / DCTSIZE * DCTSIZE;
    const bool pad_columns = padded_width != size.width;
    if (pad_columns || size.height % DCTSIZE != 0) {
      scratch_.resize(static_cast<std::size_t>(3) * DCTSIZE * padded_width);
    }
    for (int top = 0; top < size.height; top += DCTSIZE) {
      const int rows_here = std::min(DCTSIZE, size.height - top);
      if (job_.rows && !job_.rows->wait_for(top + rows_here)) {
        jpeg_abort_compress(&info_);
        job_.abandoned = true;
        return;
      }
      JSAMPROW pointers[3][DCTSIZE];
      JSAMPARRAY groups[3];
      for (int c = 0; c < 3; ++c) {
        const std::uint8_t* plane = job_.planes[c];
        for (int r = 0; r < DCTSIZE; ++r) {
          const int row = top + std::min(r, rows_here - 1);
          auto* source = const_cast<JSAMPLE*>(plane + static_cast<std::size_t>(row) * job_.stride);
          if (pad_columns || rows_here < DCTSIZE) {
            JSAMPLE* copy = scratch_.data() + (static_cast<std::size_t>(c) * DCTSIZE + r) *
                                                  static_cast<std::size_t>(padded_width);
            std::memcpy(copy, source, static_cast<std::size_t>(size.width));
            std::fill(copy + size.width, copy + padded_width, source[size.width - 1]);
            source = copy;
          }
          pointers[c][r] = source;
        }
        groups[c] = pointers[c];
      }
      jpeg_write_raw_data(&info_, groups, DCTSIZE);
    }
    jpeg_finish_compress(&info_);
  }

  struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
  };
  static void on_error(j_common_ptr info) {
    auto* errors = reinterpret_cast<Errors*>(info->err);
    info->err->format_message(info, errors->message);
    std::longjmp(errors->jump, 1);
  }

  // Writes into a buffer kept from frame to frame, doubled when full.
  struct Destination {
    jpeg_destination_mgr manager;
    std::vector<std::uint8_t>* buffer = nullptr;
    std::size_t used = 0;
  };
  static Destination& destination_of(j_compress_ptr info) {
    return *reinterpret_cast<Destination*>(info->dest);
  }
  static void on_start(j_compress_ptr info) {
    Destination& d = destination_of(info);
    d.manager.next_output_byte = d.buffer->data();
    d.manager.free_in_buffer = d.buffer->size();
  }
  static boolean on_full(j_compress_ptr info) {
    Destination& d = destination_of(info);
    const std::size_t full = d.buffer->size();
    try {
      d.buffer->resize(full * 2);
    } catch (const std::bad_alloc&) {
      ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
    }
    d.manager.next_output_byte = d.buffer->data() + full;
    d.manager.free_in_buffer = d.buffer->size() - full;
    return TRUE;
  }
  static void on_end(j_compress_ptr info) {
    Destination& d = destination_of(info);
    d.used = d.buffer->size() - d.manager.free_in_buffer;
  }

  jpeg_compress_struct info_{};
  Errors errors_;
  Destination destination_;
  std::vector<std::uint8_t> buffer_;
  std::vector<JSAMPLE> scratch_;
  Job job_;
};

}  // namespace

struct JpegEncoder::State {
  tjhandle compressor = nullptr;  // for grabs sent at their own size
  RawPlaneEncoder plane_encoder;  // for scaled pictures
  // Scaling: one Lanczos pass from the grab's BGRX straight to the encoder's
  // full-range YCbCr 4:4:4 planes, which the encoder then takes without a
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

  // Makes the scaler for `from` -> `to` (kept while the sizes stay) and
  // sizes the planes it writes.
  void prepare_scaling(PictureSize from, PictureSize to) {
    if (!scaler || from != scaler_from || to != scaler_to) {
      if (scaler) forget_scaler();
      scaler = make_scaler(from, to);
      scaler_from = from;
      scaler_to = to;
    }
    planes.resize(static_cast<std::size_t>(to.width) * to.height * 3);
  }

  // Scales `image` into the planes prepared for it, feeding the scaler 32
  // rows of the grab at a time from the top and telling `rows` (when given)
  // how many output rows are done after each. Fed in slices, libswscale keeps
  // its state between them, so this costs what one pass costs and gives the
  // same rows. Returns false when stopped by `rows`; throws when the scaler
  // fails.
  bool scale_rows(const platform::BgraImage& image, ScaledRows* rows) {
    const PictureSize from{image.width, image.height};
    const PictureSize to = scaler_to;
    const std::size_t plane = static_cast<std::size_t>(to.width) * to.height;
    std::uint8_t* const target[4] = {planes.data(), planes.data() + plane,
                                     planes.data() + 2 * plane, nullptr};
    const int target_strides[4] = {to.width, to.width, to.width, 0};
    const int source_strides[4] = {static_cast<int>(image.stride), 0, 0, 0};
    constexpr int SLICE = 32;
    int done = 0;
    for (int top = 0; top < from.height; top += SLICE) {
      if (rows && rows->cancelled()) {
        forget_scaler();  // stopped inside a picture: the next one starts afresh
        return false;
      }
      const std::uint8_t* const source[4] = {
          image.data + static_cast<std::size_t>(top) * image.stride, nullptr, nullptr, nullptr};
      const int made = sws_scale(scaler, source, source_strides, top,
                                 std::min(SLICE, from.height - top), target, target_strides);
      if (made < 0) {
        forget_scaler();
        throw std::runtime_error("libswscale could not scale the picture");
      }
      done += made;
      if (rows && made > 0) rows->publish(done);
    }
    if (done != to.height) {
      forget_scaler();
      throw std::runtime_error("libswscale could not scale the picture");
    }
    return true;
  }

  void forget_scaler() {
    sws_freeContext(scaler);
    scaler = nullptr;
  }

  // Scales `image` to `to` on a thread of its own while the calling thread
  // encodes the rows already scaled: the encoding of the top of the picture
  // overlaps the scaling of the bottom, so a frame takes about as long as the
  // longer of the two instead of both.
  void scale_and_compress(const platform::BgraImage& image, PictureSize to, int quality,
                          std::vector<std::uint8_t>& jpeg) {
    prepare_scaling({image.width, image.height}, to);
    ScaledRows rows;
    std::thread scaling([&] {
      try {
        scale_rows(image, &rows);
      } catch (const std::exception& e) {
        rows.fail(e.what());
      }
    });
    // The scaler must be done with the planes before they or the grab go.
    struct Join {
      ScaledRows& rows;
      std::thread& thread;
      ~Join() {
        rows.cancel();
        thread.join();
      }
    } join{rows, scaling};
    if (!compress_planes(to, quality, &rows, jpeg)) throw std::runtime_error(rows.failure());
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
                    sws_init_context(context, nullptr, nullptr) >= 0;
    if (!ok) {
      sws_freeContext(context);
      throw std::runtime_error("libswscale could not set up the Lanczos scaler");
    }
    // JPEG's YCbCr is BT.601 over the full 0-255 range.
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(context, bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);
    return context;
  }

  // Encodes the planes, waiting for their rows on `rows` when given; false
  // when the scaler failed before the rows came.
  bool compress_planes(PictureSize size, int quality, ScaledRows* rows,
                       std::vector<std::uint8_t>& jpeg) {
    const std::size_t plane = static_cast<std::size_t>(size.width) * size.height;
    const std::uint8_t* const source[3] = {planes.data(), planes.data() + plane,
                                           planes.data() + 2 * plane};
    return plane_encoder.encode(source, size.width, size, quality, rows, jpeg);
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
  state_->prepare_scaling({image.width, image.height}, out);
  state_->scale_rows(image, nullptr);
  return out;
}

void JpegEncoder::compress_scaled(int quality, std::vector<std::uint8_t>& jpeg) {
  state_->compress_planes(state_->scaler_to, quality, nullptr, jpeg);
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
  state_->scale_and_compress(image, out, quality, jpeg);
}

}  // namespace tqr::video
