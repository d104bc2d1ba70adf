#include "video/flv.h"

#include <algorithm>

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
  bool has_sps = false, has_pps = false, has_idr = false;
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
    if (first && type == NAL_AUD) after_delimiter = unit.size();
    at += length;
  }
  if (has_idr && !(has_sps && has_pps) && !parameter_sets_.empty()) {
    unit.insert(unit.begin() + static_cast<std::ptrdiff_t>(after_delimiter),
                parameter_sets_.begin(), parameter_sets_.end());
  }
  return unit;
}

}  // namespace tqr::video
