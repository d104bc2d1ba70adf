#include "video/flv.h"

#include <algorithm>
#include <optional>

namespace tqr::video {

namespace {

constexpr std::size_t FILE_HEADER_BYTES = 9;
constexpr std::size_t TAG_HEADER_BYTES = 11;
constexpr std::size_t TAG_SIZE_BYTES = 4;      // the size of the tag before, after every tag
constexpr std::size_t VIDEO_HEADER_BYTES = 5;  // frame type and codec, packet type, time offset
constexpr int TAG_VIDEO = 9;
constexpr int CODEC_AVC = 7;
constexpr int AVC_SEQUENCE_HEADER = 0;
constexpr int AVC_NAL_UNITS = 1;
// Used bytes are dropped from the front of the buffer once this many pile up
// (and always when the buffer is used up), so the copying stays in proportion
// to the stream.
constexpr std::size_t COMPACT_BYTES = 1 << 20;
constexpr std::uint8_t START_CODE[] = {0, 0, 0, 1};

std::size_t big_endian(ByteView bytes) {
  std::size_t value = 0;
  for (const auto b : bytes) value = value << 8 | b;
  return value;
}

int nal_type(std::uint8_t first) {
  return first & 0x1F;
}

constexpr int NAL_SLICE = 1;

// The slice_type of a slice NAL unit (`nal_unit` from its header byte on): the
// second exp-Golomb number of its header, after first_mb_in_slice. Absent when
// the header cannot be read.
std::optional<unsigned> slice_type(ByteView nal_unit) {
  std::size_t at = 1;  // past the header byte
  int zeros = 0;       // zero bytes just read, for the emulation prevention bytes
  unsigned byte = 0;
  int bits_left = 0;
  const auto bit = [&]() -> std::optional<unsigned> {
    if (bits_left == 0) {
      if (at >= nal_unit.size()) return std::nullopt;
      // 00 00 03: the 03 keeps the payload from looking like a start code.
      if (zeros >= 2 && nal_unit[at] == 3) {
        ++at;
        zeros = 0;
        if (at >= nal_unit.size()) return std::nullopt;
      }
      byte = nal_unit[at++];
      zeros = byte == 0 ? zeros + 1 : 0;
      bits_left = 8;
    }
    --bits_left;
    return (byte >> bits_left) & 1;
  };
  const auto exp_golomb = [&]() -> std::optional<unsigned> {
    int leading = 0;
    for (;;) {
      const auto b = bit();
      if (!b) return std::nullopt;
      if (*b == 1) break;
      if (++leading > 31) return std::nullopt;
    }
    unsigned value = 0;
    for (int i = 0; i < leading; ++i) {
      const auto b = bit();
      if (!b) return std::nullopt;
      value = value << 1 | *b;
    }
    return static_cast<unsigned>((std::uint64_t{1} << leading) - 1 + value);
  };
  if (!exp_golomb()) return std::nullopt;
  return exp_golomb();
}

// The access unit delimiter for a unit with these slice types, as FFmpeg's
// h264_metadata filter writes it: the first primary_pic_type whose set of
// slice types holds them all (0: I; 1: I, P; 2: I, P, B; 3: SI; 4: SI, SP;
// 5: I, SI; 6: I, SI, P, SP; 7: any). A slice type of 5 to 9 is 0 to 4 for
// every slice of the picture.
std::uint8_t delimiter_byte(unsigned slice_types_seen) {
  static constexpr unsigned TYPES[] = {0x084, 0x0a5, 0x0e7, 0x210, 0x318, 0x294, 0x3bd, 0x3ff};
  unsigned primary = 0;
  while (primary < 7 && (TYPES[primary] & slice_types_seen) != slice_types_seen) ++primary;
  // primary_pic_type, then the stop bit.
  return static_cast<std::uint8_t>(primary << 5 | 0x10);
}

}  // namespace

FlvAccessUnitReader::FlvAccessUnitReader(std::size_t unit_limit) : unit_limit_(unit_limit) {}

std::vector<Bytes> FlvAccessUnitReader::feed(ByteView chunk) {
  std::vector<Bytes> out;
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  for (;;) {
    const ByteView rest = ByteView(buffer_).subspan(position_);
    if (skip_ > 0) {
      const std::size_t n = std::min(skip_, rest.size());
      skip_ -= n;
      position_ += n;
      if (skip_ > 0) break;
      continue;
    }
    if (!have_header_) {
      if (rest.size() < FILE_HEADER_BYTES) break;
      if (rest[0] != 'F' || rest[1] != 'L' || rest[2] != 'V')
        throw FlvFormatError("FFmpeg H.264 output is not FLV");
      const std::size_t header = big_endian(rest.subspan(5, 4));
      if (header < FILE_HEADER_BYTES || header > 1024)
        throw FlvFormatError("FFmpeg H.264 output has a broken FLV header");
      have_header_ = true;
      skip_ = header + TAG_SIZE_BYTES;
      continue;
    }
    if (rest.size() < TAG_HEADER_BYTES) break;
    if ((rest[0] & 0x20) != 0) throw FlvFormatError("FFmpeg H.264 output is an encrypted FLV");
    const int type = rest[0] & 0x1F;
    const std::size_t size = big_endian(rest.subspan(1, 3));
    // Decided on the header: a tag over the limit is never held.
    if (size > unit_limit_ + VIDEO_HEADER_BYTES)
      throw FlvFormatError("H.264 access unit exceeded safety limit");
    if (rest.size() < TAG_HEADER_BYTES + size) break;
    on_tag(type, rest.subspan(TAG_HEADER_BYTES, size), out);
    position_ += TAG_HEADER_BYTES + size;
    // The trailing tag size is passed over when it comes, not waited for.
    skip_ = TAG_SIZE_BYTES;
  }
  if (position_ == buffer_.size() || position_ >= COMPACT_BYTES) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ = 0;
  }
  return out;
}

void FlvAccessUnitReader::on_tag(int type, ByteView body, std::vector<Bytes>& out) {
  if (type != TAG_VIDEO) return;  // script data (the stream's metadata), audio
  if (body.size() < 2) throw FlvFormatError("FFmpeg H.264 output has a broken FLV video tag");
  if ((body[0] & 0x0F) != CODEC_AVC) throw FlvFormatError("FFmpeg H.264 output is not H.264");
  if (body.size() < VIDEO_HEADER_BYTES)
    throw FlvFormatError("FFmpeg H.264 output has a broken FLV video tag");
  const ByteView payload = body.subspan(VIDEO_HEADER_BYTES);
  if (body[1] == AVC_SEQUENCE_HEADER) {
    on_sequence_header(payload);
  } else if (body[1] == AVC_NAL_UNITS && !payload.empty()) {
    Bytes unit = annex_b_unit(payload);
    if (unit.size() > unit_limit_) throw FlvFormatError("H.264 access unit exceeded safety limit");
    out.push_back(std::move(unit));
  }
  // An end-of-sequence tag carries nothing to send.
}

void FlvAccessUnitReader::on_sequence_header(ByteView record) {
  // AVCDecoderConfigurationRecord: version, profile, compatibility, level,
  // 6 bits set and the NAL length size less one, 3 bits set and the number of
  // SPS, each SPS behind a 2-byte length, the number of PPS, each PPS likewise.
  auto broken = [] { return FlvFormatError("FFmpeg H.264 output has a broken sequence header"); };
  if (record.size() < 6 || record[0] != 1) throw broken();
  nal_length_size_ = (record[4] & 0x03) + 1;
  Bytes sets;
  std::size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    if (at >= record.size()) throw broken();
    const int count = list == 0 ? record[at] & 0x1F : record[at];
    ++at;
    for (int i = 0; i < count; ++i) {
      if (at + 2 > record.size()) throw broken();
      const std::size_t length = big_endian(record.subspan(at, 2));
      at += 2;
      if (length == 0 || at + length > record.size()) throw broken();
      sets.insert(sets.end(), std::begin(START_CODE), std::end(START_CODE));
      sets.insert(sets.end(), record.begin() + static_cast<std::ptrdiff_t>(at),
                  record.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    }
  }
  parameter_sets_ = std::move(sets);
}

Bytes FlvAccessUnitReader::annex_b_unit(ByteView nal_units) const {
  Bytes unit;
  unit.reserve(nal_units.size() + parameter_sets_.size() + 16);
  bool has_sps = false, has_pps = false, has_idr = false, has_delimiter = false;
  unsigned slice_types = 0;         // a bit for each slice_type seen
  std::size_t after_delimiter = 0;  // where parameter sets would go
  const auto length_size = static_cast<std::size_t>(nal_length_size_);
  std::size_t at = 0;
  while (at < nal_units.size()) {
    if (at + length_size > nal_units.size())
      throw FlvFormatError("FFmpeg H.264 output has a NAL unit cut short");
    const std::size_t length = big_endian(nal_units.subspan(at, length_size));
    at += length_size;
    if (length == 0 || length > nal_units.size() - at)
      throw FlvFormatError("FFmpeg H.264 output has a NAL unit cut short");
    const int type = nal_type(nal_units[at]);
    has_sps |= type == NAL_SPS;
    has_pps |= type == NAL_PPS;
    has_idr |= type == NAL_IDR_SLICE;
    const bool first = unit.empty();
    unit.insert(unit.end(), std::begin(START_CODE), std::end(START_CODE));
    unit.insert(unit.end(), nal_units.begin() + static_cast<std::ptrdiff_t>(at),
                nal_units.begin() + static_cast<std::ptrdiff_t>(at + length));
    if (first && type == NAL_AUD) {
      has_delimiter = true;
      after_delimiter = unit.size();
    }
    if (type == NAL_SLICE || type == NAL_IDR_SLICE) {
      const auto kind = slice_type(nal_units.subspan(at, length));
      // Unreadable or unknown: the delimiter then allows any type.
      slice_types |= kind && *kind <= 9 ? 1u << *kind : 0x3ffu;
    }
    at += length;
  }
  // Every unit on the wire begins with a delimiter. The encoder writes none;
  // FFmpeg's filter that inserts them held some pictures back 15 ms at
  // 1920x1080, so the reader writes them.
  if (!has_delimiter) {
    const std::uint8_t delimiter[] = {0, 0, 0, 1, NAL_AUD, delimiter_byte(slice_types)};
    unit.insert(unit.begin(), std::begin(delimiter), std::end(delimiter));
    after_delimiter = sizeof delimiter;
  }
  if (has_idr && !(has_sps && has_pps) && !parameter_sets_.empty()) {
    unit.insert(unit.begin() + static_cast<std::ptrdiff_t>(after_delimiter),
                parameter_sets_.begin(), parameter_sets_.end());
  }
  return unit;
}

}  // namespace tqr::video
