#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/screen.h"

namespace tqr::video {

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The size a picture of width x height is sent at: unchanged when it is no
// wider than `max_width`, else max_width wide and height x max_width / width
// high, rounded to the nearest integer (halves to the even one), at least 1.
PictureSize scaled_size(int width, int height, int max_width);

// Turns grabs into JPEG files: a baseline JPEG with 4:4:4 chroma and no
// optimisation pass. A grab that needs no scaling goes to TurboJPEG as it is,
// without a copy, and the encoder converts its BGRX pixels itself. A wider
// grab is scaled with the Lanczos filter (libswscale) in the same pass that
// converts it to the encoder's YCbCr planes, in bands of rows from the top,
// by a thread of the encoder's own and by the calling thread, which encodes
// (libjpeg) the rows that are done and scales the next band only while none
// are. The scalers, the planes and the output buffers are kept from one frame
// to the next.
// Not thread-safe: one encoder per stream, used by one thread at a time.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes `image` at `quality` (1 to 100) scaled to at most `max_width`;
  // replaces the contents of `jpeg`. Throws std::runtime_error when the
  // scaler or the encoder fails.
  void encode(const platform::BgraImage& image, int max_width, int quality,
              std::vector<std::uint8_t>& jpeg);

  // The stages of encode() on their own, one after the other, for measuring.
  // scale() leaves the scaled picture inside the encoder and returns its size
  // (a grab no wider than the limit is left alone); compress_scaled() encodes
  // that picture; compress() encodes a grab as it is.
  PictureSize scale(const platform::BgraImage& image, int max_width);
  // The picture scale() left, as full-range Y, Cb and Cr planes one after
  // the other, each as wide as the picture.
  std::vector<std::uint8_t> scaled_planes() const;
  void compress_scaled(int quality, std::vector<std::uint8_t>& jpeg);
  void compress(const platform::BgraImage& image, int quality, std::vector<std::uint8_t>& jpeg);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tqr::video
