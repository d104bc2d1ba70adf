// The frame decoder with its per-type, per-direction limits. The first byte
// picks the receiver and the fragment size; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "protocol/frame.h"

using namespace tqr::protocol;

namespace {

struct Result {
  std::vector<Message> messages;
  std::optional<RejectedHeader> rejection;
  bool in_message = false;
};

Result decode(Receiver receiver, std::span<const unsigned char> stream, std::size_t step) {
  Result result;
  FrameDecoder decoder(receiver);
  for (std::size_t offset = 0; offset < stream.size(); offset += step) {
    const bool going = decoder.feed(stream.subspan(offset, std::min(step, stream.size() - offset)));
    while (auto m = decoder.next()) result.messages.push_back(std::move(*m));
    if (!going) break;
  }
  result.rejection = decoder.rejection();
  result.in_message = decoder.in_message();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Receiver receiver = (data[0] & 1) ? Receiver::viewer : Receiver::host;
  const std::size_t step = (data[0] >> 1) + 1;
  const std::span<const unsigned char> stream(data + 1, size - 1);

  const Result whole = decode(receiver, stream, stream.size() + 1);
  const Result pieces = decode(receiver, stream, step);
  const Result bytes = decode(receiver, stream, 1);

  // Fragmentation never changes what comes out.
  FUZZ_CHECK(whole.messages == pieces.messages && whole.messages == bytes.messages);
  FUZZ_CHECK(whole.rejection == pieces.rejection && whole.rejection == bytes.rejection);
  FUZZ_CHECK(whole.in_message == pieces.in_message && whole.in_message == bytes.in_message);

  // Every delivered message is of a type the receiver accepts, within its limit,
  // and re-encoding the messages gives back the start of the stream.
  std::vector<unsigned char> encoded;
  for (const auto& m : whole.messages) {
    const auto limit = payload_limit(receiver, m.type);
    FUZZ_CHECK(limit.has_value());
    FUZZ_CHECK(m.payload.size() <= *limit);
    const auto frame = encode_frame(m.type, m.payload);
    encoded.insert(encoded.end(), frame.begin(), frame.end());
  }
  FUZZ_CHECK(encoded.size() <= stream.size());
  FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), stream.begin()));

  if (whole.rejection) {
    // The rejected header directly follows the last good message, and it really
    // fails the check: unknown or unaccepted type, or a length over the limit.
    FUZZ_CHECK(!whole.in_message);
    FUZZ_CHECK(stream.size() >= encoded.size() + FRAME_HEADER_BYTES);
    const auto header = decode_header(stream.subspan(encoded.size()).first<FRAME_HEADER_BYTES>());
    FUZZ_CHECK(header == whole.rejection->header);
    FUZZ_CHECK(check_header(receiver, header) == whole.rejection->error);
    const auto limit = payload_limit(receiver, header.type);
    FUZZ_CHECK(whole.rejection->error == FrameError::unexpected_type
                   ? !limit
                   : limit && header.length > *limit);
  } else {
    // Everything not yet delivered is an unfinished message.
    FUZZ_CHECK(whole.in_message == (encoded.size() < stream.size()));
  }
  return 0;
}
