#include "video/annex_b.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "support/annex_b_reference.h"

namespace tqr::video {
namespace {

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// NAL units with a 4-byte start code and a little payload.
Bytes nal(int header, std::initializer_list<int> payload = {0x80}) {
  Bytes out = bytes({0, 0, 0, 1, header});
  for (int v : payload) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
// A NAL unit's type is the low five bits of its header: 0x67 & 0x1F = 7, 0x65 & 0x1F = 5. None of
// these payloads holds a zero, so joined units have start codes at their heads and nowhere else.
const Bytes AUD = nal(0x09, {0xF0});
const Bytes SPS = nal(0x67, {0x42, 0xC0, 0x1F});
const Bytes PPS = nal(0x68, {0xCE, 0x3C});
const Bytes IDR = nal(0x65, {0x88, 0x84, 0x21});
const Bytes SLICE = nal(0x41, {0x9A, 0x02});
const Bytes SEI = nal(0x06, {0x05, 0x11});

// One parser takes the pieces in order, so a start code cut between two of them is still found. A
// unit still open at the end is not in the result. A step of 0 would loop forever.
std::vector<Bytes> feed_in_pieces(const Bytes& stream, std::size_t step) {
  H264AccessUnitParser parser;
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    auto units = parser.feed(ByteView(stream).subspan(at, std::min(step, stream.size() - at)));
    out.insert(out.end(), units.begin(), units.end());
  }
  return out;
}

// The start code must be the first three or four bytes. Other bytes in front, a fourth zero or a
// missing header byte gives -1.
TEST(AnnexB, NalTypeFromTheByteAfterTheStartCode) {
  struct Case {
    Bytes unit;
    int type;
  } cases[] = {
      {bytes({0, 0, 1, 0x65}), 5},
      {bytes({0, 0, 0, 1, 0x67, 1}), 7},
      {bytes({0, 0, 1, 0x68}), 8},
      {bytes({0, 0, 0, 1, 0x09}), 9},
      {bytes({0, 0, 1, 0x41, 0x9A}), 1},
      {bytes({0, 0, 1, 0x06}), 6},
      {bytes({0, 0, 1}), -1},
      {bytes({0, 0, 0, 1}), -1},
      {bytes({0, 1, 0x65}), -1},
      {bytes({0x65, 0, 0, 1, 0x65}), -1},
      {bytes({}), -1},
      {bytes({0, 0, 0, 0, 1, 0x65}), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(annex_b_nal_type(c.unit), c.type) << testing::PrintToString(c.unit);
  }
}

TEST(AnnexB, StartCodesTakeOneLeadingZero) {
  // 00 00 00 00 01 65: the start code begins at the second zero.
  EXPECT_EQ(start_codes(bytes({0xAA, 0, 0, 0, 0, 1, 0x65})), (std::vector<std::size_t>{2}));
  // Each offset is where a code's zeros begin: 00 00 01 at 0 and 4, and 00 00 00 01 at 9.
  EXPECT_EQ(start_codes(bytes({0, 0, 1, 0x41, 0, 0, 1, 0x41, 7, 0, 0, 0, 1})),
            (std::vector<std::size_t>{0, 4, 9}));
  EXPECT_EQ(start_codes(bytes({0, 0, 2, 0, 1, 0, 0})), std::vector<std::size_t>{});
}

TEST(AnnexB, KeyUnitsHoldIdrOrParameterSets) {
  EXPECT_FALSE(access_unit_is_key(join({AUD, SEI, SLICE})));
  EXPECT_TRUE(access_unit_is_key(join({AUD, SPS, SLICE})));
  EXPECT_TRUE(access_unit_is_key(join({AUD, PPS})));
  EXPECT_TRUE(access_unit_is_key(join({AUD, SEI, IDR})));
  // annex_b_nal_type gives -1 for a unit that begins with four zeros; here the start code is
  // searched for, so the IDR counts.
  EXPECT_TRUE(access_unit_is_key(bytes({0, 0, 0, 0, 1, 0x65, 1})));
  EXPECT_FALSE(access_unit_is_key(bytes({0x65, 0x67, 0x68})));
}

TEST(AnnexB, ParameterSetsBeforeTheFirstDelimiterLeadTheFirstUnit) {
  // The closing 00 meets the SPS's own 00 00 00 01. A start code takes one leading zero, so this
  // fourth one is dropped with the garbage.
  const Bytes garbage = bytes({0x12, 0x34, 0x00});
  const Bytes stream = join({garbage, SPS, PPS, AUD, IDR, AUD, SLICE, AUD, SLICE, AUD, SEI});
  H264AccessUnitParser parser;
  const auto units = parser.feed(stream);
  // The last delimiter's unit is still open, and the one before it is complete
  // only because the delimiter after it was split off.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], join({SPS, PPS, AUD, IDR}));
  EXPECT_EQ(units[1], join({AUD, SLICE}));
  EXPECT_EQ(units[2], join({AUD, SLICE}));
  EXPECT_TRUE(access_unit_is_key(units[0]));
  EXPECT_FALSE(access_unit_is_key(units[1]));
}

TEST(AnnexB, ExtraZerosStayWithThePrecedingUnit) {
  // 00 00 00 00 01: the first zero ends the slice before it.
  const Bytes stream = join({AUD, SLICE, bytes({0}), AUD, IDR, AUD, SLICE});
  H264AccessUnitParser parser;
  const auto units = parser.feed(stream);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], join({AUD, SLICE, bytes({0})}));
  EXPECT_EQ(units[1], join({AUD, IDR}));
}

TEST(AnnexB, OneStartCodeWaitsAndASplitStartCodeIsFound) {
  H264AccessUnitParser parser;
  EXPECT_TRUE(parser.feed(join({AUD, SLICE, bytes({0, 0})})).empty());
  EXPECT_TRUE(parser.feed(bytes({1, 0x09, 0xF0})).empty());  // 00 00 | 01: the next AUD
  const auto units = parser.feed(SLICE);  // its first unit arrives: the AUD is split off
  ASSERT_EQ(units.size(), 1u);
  // The two zeros that ended the first feed belong to the second delimiter's start code, 00 00 01,
  // and so are not in this unit.
  EXPECT_EQ(units[0], join({AUD, SLICE}));
}

TEST(AnnexB, NoUnitsBeforeTheFirstDelimiterAreEmittedAlone) {
  H264AccessUnitParser parser;
  EXPECT_TRUE(parser.feed(join({SPS, PPS, IDR, SLICE, SLICE, SEI})).empty());
}

TEST(AnnexB, GarbageWithoutStartCodesIsNotHeld) {
  H264AccessUnitParser parser;
  Bytes junk(100000, 0x55);
  EXPECT_TRUE(parser.feed(junk).empty());
  // Three bytes can be the beginning of a four-byte start code, so up to that many may wait for
  // the next feed.
  EXPECT_LE(parser.buffered(), 3u);
}

// A stream with every feature of the rules: garbage in front, a preamble,
// 3- and 4-byte start codes, extra zeros, empty-looking units, a bare start code.
Bytes mixed_stream() {
  return join({bytes({0xFF, 0, 0}), SPS, bytes({0, 0, 1, 0x68, 0xEE}), AUD, IDR, bytes({0, 0}), AUD,
               bytes({0, 0, 1, 0x41, 0, 0, 3, 1}), SEI, bytes({0, 0, 1}), AUD, SLICE,
               bytes({0, 0, 0}), nal(0x09), bytes({0, 0, 1, 0x09, 0, 0, 1, 0x09}), SLICE, AUD,
               bytes({0, 0, 1, 0x65})});
}

TEST(AnnexB, EverySplitGivesTheSameUnitsAsTheWholeStream) {
  const Bytes stream = mixed_stream();
  test::ReferenceAccessUnitParser reference;
  const auto expected = reference.feed(stream);
  // Without this, two parsers that both found nothing would agree and the comparisons below would
  // prove nothing.
  ASSERT_GE(expected.size(), 4u);
  EXPECT_EQ(feed_in_pieces(stream, stream.size()), expected);
  EXPECT_EQ(feed_in_pieces(stream, 1), expected);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // Starting at the first cut makes some pieces empty, so feeds of no bytes are covered too, as
    // are start codes spread over three feeds.
    for (std::size_t second = cut; second <= stream.size(); ++second) {
      H264AccessUnitParser parser;
      std::vector<Bytes> out;
      for (auto [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, second},
                              std::pair{second, stream.size()}}) {
        auto units = parser.feed(ByteView(stream).subspan(from, to - from));
        out.insert(out.end(), units.begin(), units.end());
      }
      ASSERT_EQ(out, expected) << "cuts at " << cut << " and " << second;
    }
  }
}

TEST(AnnexB, AgreesWithTheRescanningParserChunkByChunk) {
  // Pseudo-random streams rich in zeros and ones, fed in varying chunk sizes:
  // the per-feed output must match too, not only the total.
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (int round = 0; round < 200; ++round) {
    Bytes stream(2000);
    for (auto& b : stream) {
      // Of 16 draws, 7 give 00, 3 give 01 and 2 give the delimiter's header byte 09; the other 4
      // give an arbitrary byte. Start codes and delimiters thus turn up often in 2000 bytes.
      const auto r = next() % 16;
      b = r < 7 ? 0 : r < 10 ? 1 : r < 12 ? 0x09 : static_cast<std::uint8_t>(next());
    }
    H264AccessUnitParser parser;
    test::ReferenceAccessUnitParser reference;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min<std::size_t>(1 + next() % 40, stream.size() - at);
      const ByteView chunk = ByteView(stream).subspan(at, n);
      // Both parsers keep state and must see the same chunks. The seed is fixed, so a failing
      // round and offset come back on the next run.
      ASSERT_EQ(parser.feed(chunk), reference.feed(chunk)) << "round " << round << " at " << at;
      at += n;
    }
  }
}

}  // namespace
}  // namespace tqr::video
