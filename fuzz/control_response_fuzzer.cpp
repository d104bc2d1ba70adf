// What a local program reads back from the control port: whatever is
// listening on the port answers, in pieces of any size. The first byte picks
// the piece size; the rest is what arrives. Cutting the answer differently
// never changes the outcome; an answer gets through only as an object whose
// "ok" is true, and a refusal's text is the answer's own "error" (valid UTF-8,
// from its line) or one of the client's fixed messages.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "host/control_port.h"
#include "protocol/text.h"

using namespace tqr;

namespace {

struct Outcome {
  bool whole = false;
  std::optional<host::Json> response;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

Outcome read(std::string_view stream, std::size_t step) {
  Outcome out;
  host::ControlResponseReader reader;
  try {
    for (std::size_t at = 0; at < stream.size() && !out.whole; at += step) {
      out.whole = reader.feed(stream.substr(at, step));
    }
    if (out.whole) out.response = reader.response();
  } catch (const host::ControlError& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = data[0] + 1u;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = read(stream, stream.size() + 1);
  const Outcome pieces = read(stream, step);
  FUZZ_CHECK(whole == pieces);

  const std::size_t line_end = stream.find('\n');
  if (whole.response) {
    FUZZ_CHECK(line_end != std::string_view::npos && line_end < host::MAX_CONTROL_LINE);
    FUZZ_CHECK(whole.response->is_object());
    FUZZ_CHECK(whole.response->at("ok") == true);
  }
  if (whole.error) {
    const std::string& text = *whole.error;
    FUZZ_CHECK(!text.empty() && protocol::is_valid_utf8(text));
    if (text == "local control response is too large") {
      FUZZ_CHECK(stream.size() >= host::MAX_CONTROL_LINE);
      FUZZ_CHECK(line_end == std::string_view::npos || line_end >= host::MAX_CONTROL_LINE);
    } else if (text != "invalid local control response" && text != "local control request failed") {
      // The answer's own words: they were in its line. A value that is not
      // text is written out as compact JSON, where a character may become a
      // six-byte escape ("\u007f"), but no more.
      FUZZ_CHECK(line_end != std::string_view::npos);
      FUZZ_CHECK(text.size() <= 6 * line_end);
    }
  }
  // An answer without a line's end is never taken, whatever came before it.
  if (line_end == std::string_view::npos) FUZZ_CHECK(!whole.response && !whole.whole);
  return 0;
}
