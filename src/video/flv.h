#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "video/annex_b.h"

// The H.264 encoder's output as FFmpeg's FLV muxer writes it to a pipe: each
// video tag is one whole access unit, so a unit is known complete the moment
// its last byte arrives (a raw Annex-B stream only tells that when the next
// unit begins, one frame interval later). Pure byte logic, no platform calls.
namespace tqr::video {

// A stream that is not FLV carrying H.264, or that breaks its own framing.
class FlvFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Cuts an FLV stream arriving in chunks of any size into H.264 access units in
// Annex-B form (each NAL unit behind 00 00 00 01), as they travel on the wire:
// each begins with an access unit delimiter, written here when the encoder
// wrote none (its primary_pic_type from the unit's slice types, as FFmpeg's
// h264_metadata filter sets it).
// The parameter sets of the stream's AVC sequence header are put into every key
// unit (one with an IDR slice) that lacks them, after its leading delimiter, so
// that every key unit carries SPS and PPS whatever the encoder keeps in band.
// Tags other than video are skipped; a video tag's body is held until it is
// whole, and no tag larger than `unit_limit` (plus its own 5-byte header) is
// held at all: its header alone raises FlvFormatError("H.264 access unit
// exceeded safety limit").
// Not thread-safe; one reader per encoder run.
class FlvAccessUnitReader {
 public:
  explicit FlvAccessUnitReader(std::size_t unit_limit);

  // The access units that `chunk` completes, in stream order. Throws
  // FlvFormatError for a stream that is not FLV, a video tag that is not
  // H.264, NAL units that run past their tag, or a tag over the limit.
  std::vector<Bytes> feed(ByteView chunk);

  // Bytes held and not yet used (a tag still arriving); for tests.
  std::size_t buffered() const { return buffer_.size() - position_; }

 private:
  // Consumes one whole tag body of type `type`; appends a unit when it is one.
  void on_tag(int type, ByteView body, std::vector<Bytes>& out);
  void on_sequence_header(ByteView record);
  Bytes annex_b_unit(ByteView nal_units) const;

  std::size_t unit_limit_;
  Bytes buffer_;
  std::size_t position_ = 0;  // first byte of buffer_ not yet used
  bool have_header_ = false;  // the file header and first tag size were read
  std::size_t skip_ = 0;      // bytes still to pass over (a tag's trailing size)
  int nal_length_size_ = 4;   // from the sequence header
  Bytes parameter_sets_;      // SPS and PPS of the sequence header, Annex-B
};

}  // namespace tqr::video
