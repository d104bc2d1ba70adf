#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// H.264 Annex-B byte streams as the FFmpeg encoder writes them: start codes,
// NAL unit types and whole access units. Pure byte logic, no platform calls.
namespace tqr::video {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr int NAL_IDR_SLICE = 5;
inline constexpr int NAL_SPS = 7;
inline constexpr int NAL_PPS = 8;
inline constexpr int NAL_AUD = 9;

// The type (low 5 bits of the byte after the start code) of the NAL unit that
// begins `unit`; -1 when `unit` does not begin with 00 00 01 or 00 00 00 01, or
// ends right after the start code.
int annex_b_nal_type(ByteView unit);

// Positions of every start code in `bytes`, ascending. A 00 00 01 preceded by a
// zero byte starts at that zero (one zero only): the 4-byte form.
std::vector<std::size_t> start_codes(ByteView bytes);

// True when any NAL unit of `access_unit` is an IDR slice, an SPS or a PPS:
// what a decoder needs to start or to recover after lost units.
bool access_unit_is_key(ByteView access_unit);

// Cuts a stream that arrives in chunks of any size into access units: every
// unit from one access unit delimiter up to the next. Units that come before
// the first delimiter (the parameter sets of a fresh encoder run) are put in
// front of the first access unit; bytes before the first start code are
// discarded. An access unit is complete once the delimiter after it has been
// split off, i.e. once the first byte of the next NAL unit has arrived.
//
// Each feed scans only the bytes it brought (and the two before them, where a
// start code may have begun), so a large picture arriving in small reads costs
// time in proportion to its size. The caller bounds the memory held.
// Not thread-safe; one parser per encoder run.
class H264AccessUnitParser {
 public:
  // The access units that `chunk` completes, in stream order.
  std::vector<Bytes> feed(ByteView chunk);

  // Bytes held and not yet emitted (for the caller's limits and for tests).
  std::size_t buffered() const { return buffer_.size(); }

 private:
  // Called with the start position of each start code, in order.
  void on_start_code(std::size_t position, std::vector<Bytes>& out);

  // buffer_ holds the stream from the start of the access unit being
  // assembled (before the first delimiter: from the first start code) to the
  // last byte received. The units of one access unit are contiguous in the
  // stream, so an access unit is one range and is copied out once.
  Bytes buffer_;
  std::vector<std::size_t> positions_;  // start codes found by one feed
  bool have_start_ = false;             // a start code has been found
  bool in_access_unit_ = false;         // a delimiter has been seen
  std::size_t unit_begin_ = 0;          // where the access unit (or preamble) begins
  std::size_t unit_start_ = 0;          // where the NAL unit still arriving begins
  std::size_t scan_from_ = 0;           // first position that may still hold 00 00 01
};

}  // namespace tqr::video
