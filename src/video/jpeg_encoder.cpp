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
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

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

namespace {

// The bands of a picture being scaled: handed out from the top to a scaling
// thread and to the encoder's own thread, and told done to the encoder, which
// takes the rows in order. Each band is written by one scaler into that
// scaler's own planes; which one is kept here.
class ScaledBands {
 public:
  // The encoder's thread scales band `band` into the planes of scaler 0
  // itself when it would otherwise wait; false when that failed (the
  // function tells fail() why).
  using LocalScaler = std::function<bool(int band)>;

  void reset(int height, int band_rows, LocalScaler local) {
    std::lock_guard lock(mutex_);
    local_ = std::move(local);
    height_ = height;
    band_rows_ = band_rows;
    owners_.assign(static_cast<std::size_t>((height + band_rows - 1) / band_rows), -1);
    next_ = 0;
    ready_ = 0;
    failed_ = false;
    stopped_ = false;
    failure_.clear();
  }
  int band_rows() const { return band_rows_; }

  // The next band to scale, or -1 when none is left or the work stopped.
  int take() {
    std::lock_guard lock(mutex_);
    if (stopped_ || failed_ || next_ == static_cast<int>(owners_.size())) return -1;
    return next_++;
  }
  // Band `band` is in the planes of scaler `owner`.
  void done(int band, int owner) {
    {
      std::lock_guard lock(mutex_);
      mark_done(band, owner);
    }
    changed_.notify_all();
  }
  void fail(std::string why) {
    {
      std::lock_guard lock(mutex_);
      if (!failed_) failure_ = std::move(why);
      failed_ = true;
    }
    changed_.notify_all();
  }
  // No more bands are handed out, and the encoder's thread scales no more.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    local_ = nullptr;
  }
  // Returns when the first `rows` rows are there, scaling the next band
  // itself rather than waiting while one is left: the two threads then share
  // the scaling without a third competing for the cores. False when a scaler
  // failed first.
  bool wait_for(int rows) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (failed_) return false;
      if (std::min(ready_ * band_rows_, height_) >= rows) return true;
      if (local_ && !stopped_ && next_ < static_cast<int>(owners_.size())) {
        const int band = next_++;
        lock.unlock();
        const bool scaled = local_(band);
        lock.lock();
        if (scaled) mark_done(band, 0);
        continue;
      }
      changed_.wait(lock);
    }
  }
  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  // The scaler whose planes hold row `y`; for rows wait_for() has seen done
  // (the lock there orders this read after the scaler's write).
  int owner_of_row(int y) const { return owners_[static_cast<std::size_t>(y / band_rows_)]; }

 private:
  void mark_done(int band, int owner) {
    owners_[static_cast<std::size_t>(band)] = owner;
    while (ready_ < static_cast<int>(owners_.size()) && owners_[ready_] >= 0) ++ready_;
  }

  LocalScaler local_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int height_ = 0;
  int band_rows_ = 1;
  std::vector<int> owners_;
  int next_ = 0;
  int ready_ = 0;  // bands done from the top without a gap
  bool failed_ = false;
  bool stopped_ = false;
  std::string failure_;
};

// libswscale makes BT.601 YCbCr in the video range (Y 16 to 235, Cb and Cr
// 16 to 240) at SIMD speed; asked for JPEG's full 0-255 range, it converts
// every intermediate sample on its own in plain C, which took 40% of the
// scaling. So the planes are scaled in the video range and stretched here, in
// loops the compiler vectorises: the result is within 2 levels of the
// scaler's own full range. Each sample s becomes (s - from) x factor / 2^14
// + to, rounded and clamped.
void stretch(std::uint8_t* samples, std::size_t count, int from, int factor, int to) {
  for (std::size_t i = 0; i < count; ++i) {
    const int v = (((samples[i] - from) * factor + 8192) >> 14) + to;
    samples[i] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
}
void stretch_luma(std::uint8_t* samples, std::size_t count) {
  stretch(samples, count, 16, 19077, 0);  // x 255/219 from 16
}
void stretch_chroma(std::uint8_t* samples, std::size_t count) {
  stretch(samples, count, 128, 18651, 128);  // x 255/224 about 128
}

// A scaled picture's Y, Cb and Cr planes, `stride` bytes a row, spread over
// the scalers' buffers (each laid out as a whole picture) band by band.
struct PlaneRows {
  const std::uint8_t* planes[2][3] = {};
  int stride = 0;
  const ScaledBands* bands = nullptr;
  const std::uint8_t* row(int plane, int y) const {
    return planes[bands->owner_of_row(y)][plane] + static_cast<std::size_t>(y) * stride;
  }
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

  // Encodes the three planes (each size.width wide) into `jpeg`. Before a group of rows is read,
  // `rows` is asked to wait for them; when it reports a failure, the encoding is abandoned and
  // false is returned. Throws std::runtime_error when libjpeg fails.
  bool encode(const PlaneRows& planes, PictureSize size, int quality, ScaledBands* rows,
              std::vector<std::uint8_t>& jpeg) {
    if (buffer_.size() < 64 * 1024) buffer_.resize(64 * 1024);
    job_ = Job{&planes, size, quality, rows, false};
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
    const PlaneRows* planes = nullptr;
    PictureSize size;
    int quality = 0;
    ScaledBands* rows = nullptr;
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
        for (int r = 0; r < DCTSIZE; ++r) {
          const int row = top + std::min(r, rows_here - 1);
          auto* source = const_cast<JSAMPLE*>(job_.planes->row(c, row));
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
  // YCbCr 4:4:4 planes (stretched to the full range band by band), which the
  // encoder then takes without a colour conversion of its own. A second thread and the encoder's
  // own thread scale bands of rows, each with a scaler of its own into planes of its own:
  // libswscale, asked for a band, may write a row or so past it (seen with odd widths), so two
  // scalers must never share a buffer. Its own threads share one, which spoils those rows.
  static constexpr int SCALERS = 2;
  SwsContext* scalers[SCALERS] = {};
  PictureSize scaler_from;
  PictureSize scaler_to;
  std::vector<std::uint8_t> planes[SCALERS];  // Y, Cb, Cr, each to.width x to.height
  ScaledBands bands;
  unsigned char* output = nullptr;  // TurboJPEG's buffer, grown as needed
  unsigned long output_capacity = 0;

  ~State() {
    if (compressor) tjDestroy(compressor);
    for (SwsContext* scaler : scalers) sws_freeContext(scaler);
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

  // Makes the scalers for `from` -> `to` (kept while the sizes stay) and
  // sizes the planes they write.
  void prepare_scaling(PictureSize from, PictureSize to) {
    if (!scalers[0] || from != scaler_from || to != scaler_to) {
      for (SwsContext*& scaler : scalers) {
        sws_freeContext(scaler);
        scaler = nullptr;
      }
      for (SwsContext*& scaler : scalers) scaler = make_scaler(from, to);
      scaler_from = from;
      scaler_to = to;
    }
    for (auto& buffer : planes) buffer.resize(static_cast<std::size_t>(to.width) * to.height * 3);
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
  // interface wants one (else it copies the grab), and freeing it leaves the
  // memory alone.
  static AVBufferRef* borrow(std::uint8_t* data, std::size_t size) {
    return av_buffer_create(
        data, size, [](void*, std::uint8_t*) {}, nullptr, 0);
  }

  // One scaler's work on one grab: the frames it reads and writes, between
  // sws_frame_start and sws_frame_end.
  class ScalerFrame {
   public:
    ScalerFrame(State& state, int scaler, const platform::BgraImage& image)
        : context_(state.scalers[scaler]),
          source_(borrowed_frame(AV_PIX_FMT_BGR0, state.scaler_from)),
          target_(borrowed_frame(AV_PIX_FMT_YUV444P, state.scaler_to)) {
      const PictureSize to = state.scaler_to;
      source_->data[0] = const_cast<std::uint8_t*>(image.data);
      source_->linesize[0] = static_cast<int>(image.stride);
      source_->buf[0] =
          borrow(source_->data[0], image.stride * static_cast<std::size_t>(image.height));
      std::vector<std::uint8_t>& buffer = state.planes[scaler];
      const std::size_t plane = static_cast<std::size_t>(to.width) * to.height;
      for (int i = 0; i < 3; ++i) {
        target_->data[i] = buffer.data() + i * plane;
        target_->linesize[i] = to.width;
      }
      target_->buf[0] = borrow(buffer.data(), buffer.size());
      if (!source_->buf[0] || !target_->buf[0]) throw std::bad_alloc();
      if (sws_frame_start(context_, target_.get(), source_.get()) < 0) {
        throw std::runtime_error("libswscale could not start scaling the picture");
      }
      if (sws_send_slice(context_, 0, static_cast<unsigned>(image.height)) < 0) {
        sws_frame_end(context_);
        throw std::runtime_error("libswscale could not take the picture");
      }
    }
    ~ScalerFrame() { sws_frame_end(context_); }
    ScalerFrame(const ScalerFrame&) = delete;
    ScalerFrame& operator=(const ScalerFrame&) = delete;

    // Scales `rows` rows from `top` into the planes and stretches them to
    // the full range; false when the scaler failed.
    bool scale(int top, int rows) {
      if (sws_receive_slice(context_, static_cast<unsigned>(top), static_cast<unsigned>(rows)) <
          0) {
        return false;
      }
      // The rows are contiguous in each plane. A row the scaler may have
      // written past the band belongs to a later band, scaled (and stretched)
      // again by whichever scaler takes it.
      const std::size_t offset = static_cast<std::size_t>(top) * target_->linesize[0];
      const std::size_t count = static_cast<std::size_t>(rows) * target_->linesize[0];
      stretch_luma(target_->data[0] + offset, count);
      stretch_chroma(target_->data[1] + offset, count);
      stretch_chroma(target_->data[2] + offset, count);
      return true;
    }

   private:
    SwsContext* context_;
    FramePointer source_;
    FramePointer target_;
  };

  // Scales band `band` with `frame`, telling `bands` of a failure.
  bool scale_band(ScalerFrame& frame, int band) {
    const int top = band * bands.band_rows();
    if (frame.scale(top, std::min(bands.band_rows(), scaler_to.height - top))) return true;
    bands.fail("libswscale could not scale the picture");
    return false;
  }

  // The second scaler's thread: takes bands until none is left.
  void scale_bands(const platform::BgraImage& image) {
    try {
      ScalerFrame frame(*this, 1, image);
      for (int band; (band = bands.take()) >= 0;) {
        if (!scale_band(frame, band)) return;
        bands.done(band, 1);
      }
    } catch (const std::exception& e) {
      bands.fail(e.what());
    }
  }

  // Starts scaling `image` (prepared for): the second scaler on a thread of
  // its own, the first on the calling thread whenever it waits for rows. The
  // returned guard stops handing out bands and waits for the thread to end,
  // so that the planes and the grab outlive the scalers.
  struct Scaling {
    std::unique_ptr<ScalerFrame> local;
    ScaledBands* bands = nullptr;
    std::thread thread;
    ~Scaling() {
      if (bands) bands->stop();
      if (thread.joinable()) thread.join();
    }
  };
  void start_scaling(const platform::BgraImage& image, Scaling& scaling) {
    scaling.local = std::make_unique<ScalerFrame>(*this, 0, image);
    ScalerFrame& local = *scaling.local;
    // Bands of 64 rows: small enough for the encoder to start early, large
    // enough that the filter's few rows of overlap between neighbouring
    // bands, scaled twice, cost little.
    bands.reset(scaler_to.height, 64, [this, &local](int band) { return scale_band(local, band); });
    scaling.bands = &bands;
    scaling.thread = std::thread([this, &image] { scale_bands(image); });
  }

  PlaneRows plane_rows() const {
    PlaneRows rows;
    const std::size_t plane = static_cast<std::size_t>(scaler_to.width) * scaler_to.height;
    for (int s = 0; s < SCALERS; ++s) {
      for (int i = 0; i < 3; ++i) rows.planes[s][i] = planes[s].data() + i * plane;
    }
    rows.stride = scaler_to.width;
    rows.bands = &bands;
    return rows;
  }

  // Scales `image` to `to` on two threads, one of them the calling thread,
  // which encodes the rows already scaled whenever there are some: the
  // encoding of the top of the picture overlaps the scaling of the rest.
  void scale_and_compress(const platform::BgraImage& image, PictureSize to, int quality,
                          std::vector<std::uint8_t>& jpeg) {
    prepare_scaling({image.width, image.height}, to);
    Scaling scaling;
    start_scaling(image, scaling);
    if (!compress_planes(to, quality, &bands, jpeg)) throw std::runtime_error(bands.failure());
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
    // BT.601 in the video range, stretched to JPEG's full range afterwards
    // (stretch_luma).
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(context, bt601, 0, bt601, 0, 0, 1 << 16, 1 << 16);
    return context;
  }

  // Encodes the planes, waiting for their rows on `rows` when given; false
  // when the scaler failed before the rows came.
  bool compress_planes(PictureSize size, int quality, ScaledBands* rows,
                       std::vector<std::uint8_t>& jpeg) {
    return plane_encoder.encode(plane_rows(), size, quality, rows, jpeg);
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
  bool scaled = false;
  {
    State::Scaling scaling;
    state_->start_scaling(image, scaling);
    scaled = state_->bands.wait_for(out.height);
  }
  if (!scaled) throw std::runtime_error(state_->bands.failure());
  return out;
}

std::vector<std::uint8_t> JpegEncoder::scaled_planes() const {
  const PictureSize size = state_->scaler_to;
  const PlaneRows rows = state_->plane_rows();
  std::vector<std::uint8_t> planes;
  planes.reserve(static_cast<std::size_t>(size.width) * size.height * 3);
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < size.height; ++y) {
      const std::uint8_t* row = rows.row(c, y);
      planes.insert(planes.end(), row, row + size.width);
    }
  }
  return planes;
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
