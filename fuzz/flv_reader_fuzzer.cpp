// The reader of the H.264 encoder's FLV output: access units out of a stream
// arriving in chunks of any size. The first byte picks the chunk size, the
// second the unit limit; the rest is the stream. Chunking never changes what
// comes out or what fails, no unit is over the limit, and nothing over the
// limit is ever held.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "protocol/messages.h"
#include "video/flv.h"

using namespace tqr::video;

namespace {

constexpr std::size_t TAG_HEADER = 11;
constexpr std::size_t VIDEO_HEADER = 5;

struct Outcome {
  std::vector<Bytes> units;
  std::optional<std::string> error;
};

Outcome read(ByteView stream, std::size_t step, std::size_t limit) {
  Outcome out;
  FlvAccessUnitReader reader(limit);
  try {
    for (std::size_t at = 0; at < stream.size(); at += step) {
      const ByteView chunk = stream.subspan(at, std::min(step, stream.size() - at));
      auto units = reader.feed(chunk);
      // What stays held is less than one tag over the limit.
      FUZZ_CHECK(reader.buffered() < TAG_HEADER + limit + VIDEO_HEADER + TAG_HEADER);
      out.units.insert(out.units.end(), units.begin(), units.end());
    }
  } catch (const FlvFormatError& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = data[0] + 1u;
  constexpr std::size_t limits[] = {64, 4096, tqr::protocol::MAX_H264_FRAME_PAYLOAD};
  const std::size_t limit = limits[data[1] % 3];
  const ByteView stream(data + 2, size - 2);

  const Outcome whole = read(stream, stream.size() + 1, limit);
  const Outcome pieces = read(stream, step, limit);
  const Outcome bytes = read(stream, 1, limit);
  FUZZ_CHECK(whole.error == pieces.error && whole.error == bytes.error);
  if (!whole.error) {
    FUZZ_CHECK(whole.units == pieces.units && whole.units == bytes.units);
  } else {
    // The feed that fails gives nothing back; what came before it stands.
    FUZZ_CHECK(whole.units.empty());
    FUZZ_CHECK(pieces.units.size() <= bytes.units.size());
    FUZZ_CHECK(std::equal(pieces.units.begin(), pieces.units.end(), bytes.units.begin()));
  }
  for (const auto& unit : bytes.units) {
    FUZZ_CHECK(!unit.empty() && unit.size() <= limit);
    FUZZ_CHECK(unit.size() >= 5 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1);
  }
  return 0;
}
