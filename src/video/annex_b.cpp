#include "video/annex_b.h"

#include <algorithm>
#include <cstring>

namespace tqr::video {

namespace {

// Calls `found(i)` for every i with bytes[i..i+3) == 00 00 01, i >= from,
// ascending. Searches for the 01 byte with memchr, which runs far faster than a
// byte loop over slice data where 01 is rare.
template <class F>
std::size_t for_each_prefix(ByteView bytes, std::size_t from, F&& found) {
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = from;  // candidate start of 00 00 01
  while (i + 3 <= size) {
    const void* hit = std::memchr(data + i + 2, 0x01, size - i - 2);
    if (!hit) break;
    const std::size_t one = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
    if (data[one - 1] == 0 && data[one - 2] == 0) {
      found(one - 2);
      i = one + 1;
    } else {
      i = one - 1;
    }
  }
  return i;
}

std::size_t owned_start(ByteView bytes, std::size_t prefix) {
  return prefix > 0 && bytes[prefix - 1] == 0 ? prefix - 1 : prefix;
}

}  // namespace

int annex_b_nal_type(ByteView unit) {
  std::size_t offset = 0;
  if (unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1) {
    offset = 4;
  } else if (unit.size() >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1) {
    offset = 3;
  } else {
    return -1;
  }
  if (unit.size() <= offset) return -1;
  return unit[offset] & 0x1F;
}

std::vector<std::size_t> start_codes(ByteView bytes) {
  std::vector<std::size_t> positions;
  for_each_prefix(bytes, 0, [&](std::size_t i) { positions.push_back(owned_start(bytes, i)); });
  return positions;
}

bool access_unit_is_key(ByteView access_unit) {
  bool key = false;
  for_each_prefix(access_unit, 0, [&](std::size_t i) {
    if (key) return;
    const int type = annex_b_nal_type(access_unit.subspan(owned_start(access_unit, i)));
    key = type == NAL_IDR_SLICE || type == NAL_SPS || type == NAL_PPS;
  });
  return key;
}

void H264AccessUnitParser::on_start_code(std::size_t position, std::vector<Bytes>& out) {
  if (!have_start_) {
    // Whatever stood before the stream's first start code belongs to no unit.
    have_start_ = true;
    unit_start_ = position;
    unit_begin_ = position;
    return;
  }
  // The NAL unit [unit_start_, position) is now complete.
  const ByteView unit(buffer_.data() + unit_start_, position - unit_start_);
  if (annex_b_nal_type(unit) == NAL_AUD) {
    if (in_access_unit_) {
      // The finished access unit runs from its delimiter up to this one.
      out.emplace_back(buffer_.begin() + static_cast<std::ptrdiff_t>(unit_begin_),
                       buffer_.begin() + static_cast<std::ptrdiff_t>(unit_start_));
      unit_begin_ = unit_start_;
    }
    // Otherwise the preamble already stands in front of this first delimiter.
    in_access_unit_ = true;
  }
  unit_start_ = position;
}

std::vector<Bytes> H264AccessUnitParser::feed(ByteView chunk) {
  std::vector<Bytes> out;
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  // Only the new bytes and the two before them (where a start code may have
  // begun) can hold a start code not seen yet.
  positions_.clear();
  const std::size_t next = for_each_prefix(
      buffer_, scan_from_, [&](std::size_t i) { positions_.push_back(owned_start(buffer_, i)); });
  for (const std::size_t position : positions_) on_start_code(position, out);
  scan_from_ = std::max(next, buffer_.size() >= 2 ? buffer_.size() - 2 : 0);

  // Drop what can no longer be part of an access unit: everything before the
  // one being assembled, or, before any start code, all but the last three
  // bytes (a start code with its leading zero may begin there).
  std::size_t drop = 0;
  if (have_start_) {
    drop = unit_begin_;
  } else if (buffer_.size() > 3) {
    drop = buffer_.size() - 3;
  }
  if (drop > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    if (have_start_) unit_begin_ -= drop;
    unit_start_ -= std::min(unit_start_, drop);
    scan_from_ -= std::min(scan_from_, drop);
  }
  return out;
}

}  // namespace tqr::video
