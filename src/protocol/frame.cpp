/*
 * Turns messages into a five-byte header plus payload and back. Senders use encode_frame; a
 * receiver decodes the header, passes it to check_header and reads a payload only once that
 * accepts it. FrameDecoder runs these steps over arbitrary fragments, alternating between filling
 * header_bytes_ and payload_, and queues finished messages in ready_ for next(). The first
 * rejected header is final.
 */
#include "protocol/frame.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tqr::protocol {

std::array<unsigned char, FRAME_HEADER_BYTES> encode_header(std::uint8_t type,
                                                            std::uint32_t length) {
  // Shifting makes the byte order independent of the machine: length 258 becomes 0, 0, 1, 2.
  return {type, static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

FrameHeader decode_header(std::span<const unsigned char, FRAME_HEADER_BYTES> bytes) {
  return {bytes[0], (std::uint32_t{bytes[1]} << 24) | (std::uint32_t{bytes[2]} << 16) |
                        (std::uint32_t{bytes[3]} << 8) | std::uint32_t{bytes[4]}};
}

std::vector<unsigned char> encode_frame(std::uint8_t type, std::span<const unsigned char> payload) {
  // Must precede the cast, which would wrap: 4294967296 bytes would be announced as length 0.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("message payload does not fit a 32-bit length");
  }
  const auto header = encode_header(type, static_cast<std::uint32_t>(payload.size()));
  std::vector<unsigned char> out;
  out.reserve(FRAME_HEADER_BYTES + payload.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<FrameError> check_header(Receiver receiver, const FrameHeader& header) {
  const auto limit = payload_limit(receiver, header.type);
  if (!limit) return FrameError::unexpected_type;
  // A length equal to the limit still passes.
  if (header.length > *limit) return FrameError::payload_too_large;
  return std::nullopt;
}

bool FrameDecoder::feed(std::string_view bytes) {
  return feed(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

bool FrameDecoder::feed(std::span<const unsigned char> bytes) {
  while (!rejection_) {
    if (!reading_payload_) {
      if (bytes.empty()) break;
      const std::size_t take = std::min(bytes.size(), FRAME_HEADER_BYTES - header_fill_);
      std::copy_n(bytes.begin(), take, header_bytes_.begin() + header_fill_);
      header_fill_ += take;
      bytes = bytes.subspan(take);
      if (header_fill_ < FRAME_HEADER_BYTES) break;
      // Reset at once, since in_message() takes a non-zero count as an unfinished header.
      header_fill_ = 0;
      header_ = decode_header(header_bytes_);
      if (const auto error = check_header(receiver_, header_)) {
        rejection_ = RejectedHeader{*error, header_};
        break;
      }
      reading_payload_ = true;
      payload_.clear();
    }
    // A zero-length message is complete as soon as its header is; otherwise
    // wait for its bytes. The buffer grows with what arrives, not with what
    // the header claims, so a header alone cannot make it reserve megabytes.
    const std::size_t take = std::min<std::size_t>(bytes.size(), header_.length - payload_.size());
    payload_.insert(payload_.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    // reading_payload_ stays set, so the next feed resumes here: with length 10 and 4 bytes
    // buffered it takes at most 6.
    if (payload_.size() < header_.length) break;
    ready_.push_back(Message{header_.type, std::move(payload_)});
    // A moved-from vector has unspecified contents, so a fresh one replaces it.
    payload_ = {};
    reading_payload_ = false;
  }
  // Messages completed before the rejected header stay in ready_ and can still be taken.
  return !rejection_;
}

std::optional<Message> FrameDecoder::next() {
  if (ready_.empty()) return std::nullopt;
  Message message = std::move(ready_.front());
  ready_.pop_front();
  return message;
}

}  // namespace tqr::protocol
