// The access-unit parser, which scans only the bytes each feed brings, against
// the plain rules that rescan the whole buffer on every feed. The first byte
// picks the chunk size; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "support/annex_b_reference.h"
#include "video/annex_b.h"

using tqr::video::Bytes;
using tqr::video::ByteView;

namespace {

std::vector<Bytes> parse(ByteView stream, std::size_t step, bool compare_each_feed) {
  tqr::video::H264AccessUnitParser parser;
  tqr::test::ReferenceAccessUnitParser reference;
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    const ByteView chunk = stream.subspan(at, std::min(step, stream.size() - at));
    auto units = parser.feed(chunk);
    if (compare_each_feed) FUZZ_CHECK(units == reference.feed(chunk));
    out.insert(out.end(), units.begin(), units.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = data[0] + 1u;
  const ByteView stream(data + 1, size - 1);

  const auto whole = parse(stream, stream.size() + 1, true);
  FUZZ_CHECK(parse(stream, step, true) == whole);
  FUZZ_CHECK(parse(stream, 1, false) == whole);

  // Every unit begins with a start code; after the first, with a delimiter.
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const auto& unit = whole[i];
    FUZZ_CHECK(tqr::video::annex_b_nal_type(unit) >= -1);
    const auto codes = tqr::video::start_codes(unit);
    FUZZ_CHECK(!codes.empty() && codes.front() == 0);
    if (i > 0) FUZZ_CHECK(tqr::video::annex_b_nal_type(unit) == tqr::video::NAL_AUD);
  }
  return 0;
}
