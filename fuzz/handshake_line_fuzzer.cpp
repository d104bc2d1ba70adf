// The handshake line reader: bounded buffering, fragment independence, and a
// parsed object that survives being written and read again. The first byte
// picks the fragment size; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/handshake.h"
#include "protocol/json_payload.h"

using namespace tqr::protocol;

namespace {

struct Outcome {
  std::size_t consumed = 0;
  bool complete = false;
  std::optional<HandshakeErrorKind> error;
  std::optional<Json> object;
};

Outcome read_line(std::string_view stream, std::size_t step) {
  Outcome out;
  HandshakeLineReader reader;
  try {
    for (std::size_t offset = 0; offset < stream.size() && !reader.complete(); offset += step) {
      const auto piece = stream.substr(offset, step);
      const std::size_t used = reader.feed(piece);
      FUZZ_CHECK(used <= piece.size());
      FUZZ_CHECK(reader.complete() || used == piece.size());
      out.consumed += used;
      FUZZ_CHECK(out.consumed <= MAX_HANDSHAKE_LINE);
    }
    out.complete = reader.complete();
    out.object = reader.object();  // at the end of the stream when not complete
  } catch (const HandshakeError& e) {
    out.error = e.kind();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = data[0] + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = read_line(stream, stream.size() + 1);
  const Outcome pieces = read_line(stream, step);
  FUZZ_CHECK(whole.error == pieces.error);
  FUZZ_CHECK(whole.object == pieces.object);
  FUZZ_CHECK(whole.complete == pieces.complete);

  const auto lf = stream.find('\n');
  if (whole.complete) {
    // Complete exactly at the first LF, within the limit.
    FUZZ_CHECK(whole.consumed == lf + 1 && pieces.consumed == lf + 1);
    FUZZ_CHECK(whole.consumed <= MAX_HANDSHAKE_LINE);
  } else {
    // Either the stream ended before a LF, or no LF came within the limit.
    FUZZ_CHECK(whole.error.has_value());
    FUZZ_CHECK(lf == std::string_view::npos || lf >= MAX_HANDSHAKE_LINE);
  }
  if (whole.object) {
    FUZZ_CHECK(whole.object->is_object());
    // Nothing nested beyond the limit ever reaches the JSON parser's tree.
    FUZZ_CHECK(!nested_deeper_than(stream.substr(0, lf), MAX_JSON_DEPTH));
    // What was read can be written back as a line and read to the same object,
    // unless escaping made the line too long to send.
    try {
      std::string line = json_line(*whole.object);
      FUZZ_CHECK(line.back() == '\n');
      for (const char c : line) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
      line.pop_back();
      FUZZ_CHECK(parse_handshake_line(line) == *whole.object);
    } catch (const std::length_error&) {
    }
  }
  return 0;
}
