#include "video/flv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/x11/xvfb.h"
#include "video/ffmpeg.h"

namespace tqr::video {
namespace {

namespace fs = std::filesystem;

// 8 x 1024 x 1024 bytes, far above the units built by hand here, so the limit plays no part except
// in the test that sets its own.
constexpr std::size_t LIMIT = 8388608;

// Writes the highest byte first, as FLV does: 70 in three bytes becomes 0, 0, 70. Bits that do not
// fit in `bytes` are dropped.
void put(Bytes& out, std::size_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// An FLV stream as FFmpeg's muxer writes it: file header, first tag size,
// then tags, each followed by its size.
struct FlvWriter {
  // The flag byte 1 announces video without sound, and 9 is the length of the header itself. The
  // last four zeros are the size of the tag before the first one, of which there is none.
  Bytes bytes{'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};

  void tag(int type, const Bytes& body) {
    bytes.push_back(static_cast<std::uint8_t>(type));
    put(bytes, body.size(), 3);
    put(bytes, 0, 7);  // time stamp, its extension, stream id
    append(bytes, body);
    // The trailing size counts the 11 header bytes as well as the body, so a body of 19 bytes is
    // followed by 30.
    put(bytes, 11 + body.size(), 4);
  }
  // A video tag of NAL units, each behind a 4-byte length.
  void nal_units(bool key, const std::vector<Bytes>& nals) {
    // The high half of the first byte tells a key picture (1) from others (2), and the low half,
    // 7, stands for H.264. The 1 after it marks NAL units, where a sequence header has 0; the
    // three zeros are the composition time.
    Bytes body{static_cast<std::uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0};
    for (const auto& nal : nals) {
      put(body, nal.size(), 4);
      append(body, nal);
    }
    tag(9, body);
  }
};

// The low five bits of a NAL unit's first byte are its type, for example 0x67 gives 7 for an SPS
// and 0x65 gives 5 for an IDR slice. The tests rely on these first bytes; the payloads are short
// samples.
const Bytes AUD_NAL{0x09, 0xF0};
const Bytes SPS_NAL{0x67, 0x42, 0xC0, 0x0D, 0xDA};
const Bytes PPS_NAL{0x68, 0xCE, 0x3C, 0x80};
const Bytes SEI_NAL{0x06, 0x05, 0x01, 0x80};
const Bytes IDR_NAL{0x65, 0x88, 0x84, 0x00, 0x10};
const Bytes SLICE_NAL{0x41, 0x9A, 0x02, 0x03};

Bytes sequence_header() {
  // 0x42, 0xC0, 0x0D repeat the three bytes after the first in SPS_NAL. The low two bits of 0xFF
  // say that NAL lengths take four bytes, matching nal_units(), and the low five bits of 0xE1
  // announce one SPS.
  Bytes body{0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x0D, 0xFF, 0xE1};
  put(body, SPS_NAL.size(), 2);
  append(body, SPS_NAL);
  body.push_back(1);
  put(body, PPS_NAL.size(), 2);
  append(body, PPS_NAL);
  return body;
}

Bytes annex_b(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const auto& nal : nals) {
    append(out, {0, 0, 0, 1});
    append(out, nal);
  }
  return out;
}

// Metadata, the sequence header, a key unit without parameter sets of its
// own (as encoders other than x264 write them), a key unit with them, and a
// unit of one slice.
FlvWriter sample_stream() {
  FlvWriter flv;
  flv.tag(18, Bytes{2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 8});
  flv.tag(9, sequence_header());
  flv.nal_units(true, {AUD_NAL, SEI_NAL, IDR_NAL});
  flv.nal_units(true, {AUD_NAL, SPS_NAL, PPS_NAL, IDR_NAL});
  flv.nal_units(false, {AUD_NAL, SLICE_NAL});
  return flv;
}

// Five tags give three units, as metadata and the sequence header give none. The first unit gains
// the SPS and PPS behind its delimiter, the second has its own and gets no second copy, and the
// third is no key unit and stays as it is. This must stand below the NAL constants, because
// globals in one file are initialized in order.
const std::vector<Bytes> SAMPLE_UNITS{annex_b({AUD_NAL, SPS_NAL, PPS_NAL, SEI_NAL, IDR_NAL}),
                                      annex_b({AUD_NAL, SPS_NAL, PPS_NAL, IDR_NAL}),
                                      annex_b({AUD_NAL, SLICE_NAL})};

TEST(FlvAccessUnitReader, UnitsAreTheSameWhereverTheStreamIsCut) {
  const Bytes stream = sample_stream().bytes;
  {
    FlvAccessUnitReader reader(LIMIT);
    EXPECT_EQ(reader.feed(stream), SAMPLE_UNITS);
    EXPECT_EQ(reader.buffered(), 0u);
  }
  // Both ends are included, so the first and last turns also feed an empty piece.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FlvAccessUnitReader reader(LIMIT);
    auto units = reader.feed(ByteView(stream).first(cut));
    auto rest = reader.feed(ByteView(stream).subspan(cut));
    units.insert(units.end(), rest.begin(), rest.end());
    EXPECT_EQ(units, SAMPLE_UNITS) << "cut at " << cut;
  }
  FlvAccessUnitReader one_by_one(LIMIT);
  std::vector<Bytes> units;
  for (const auto byte : stream) {
    // The view covers a loop variable that is gone after this turn, so the reader must copy the
    // bytes it keeps.
    auto more = one_by_one.feed(ByteView(&byte, 1));
    units.insert(units.end(), more.begin(), more.end());
  }
  EXPECT_EQ(units, SAMPLE_UNITS);
}

TEST(FlvAccessUnitReader, AUnitIsCompleteWithItsTagsLastByte) {
  FlvWriter flv;
  flv.tag(9, sequence_header());
  const std::size_t before = flv.bytes.size();
  flv.nal_units(false, {AUD_NAL, SLICE_NAL});
  // The body is 5 + 6 + 8 = 19 bytes and the tag header 11, so after the first feed below 29 bytes
  // are held, one short of the tag.
  const std::size_t tag_end = flv.bytes.size() - 4;  // the trailing tag size not yet come

  FlvAccessUnitReader reader(LIMIT);
  EXPECT_TRUE(reader.feed(ByteView(flv.bytes).first(tag_end - 1)).empty());
  // A tag cut short is held, whole bytes counted, nothing made of it.
  EXPECT_EQ(reader.buffered(), tag_end - 1 - before);
  EXPECT_EQ(reader.feed(ByteView(flv.bytes).subspan(tag_end - 1, 1)),
            std::vector<Bytes>{annex_b({AUD_NAL, SLICE_NAL})});
  // The four size bytes give no unit and must not stay in the buffer.
  EXPECT_TRUE(reader.feed(ByteView(flv.bytes).subspan(tag_end)).empty());
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FlvAccessUnitReader, BrokenStreamsAndTagsOverTheLimitAreRefused) {
  auto over_limit = [] {
    // Only the header of a tag one byte over the limit: refused before its
    // body would be held.
    FlvWriter flv;
    flv.bytes.push_back(9);
    put(flv.bytes, 64 + 5 + 1, 3);
    put(flv.bytes, 0, 7);
    return flv.bytes;
  };
  // A slice whose unit on the wire, with its start code and the delimiter the
  // reader puts in front, is `bytes` long.
  auto unit_of = [](std::size_t bytes) {
    FlvWriter flv;
    Bytes slice(bytes - 4 - 6, 0x11);
    slice[0] = 0x41;
    flv.nal_units(false, {slice});
    return flv.bytes;
  };
  auto nal_past_its_tag = [] {
    FlvWriter flv;
    Bytes body{0x27, 1, 0, 0, 0};
    put(body, 10, 4);
    append(body, SLICE_NAL);  // 4 bytes where 10 were announced
    flv.tag(9, body);
    return flv.bytes;
  };
  auto other_codec = [] {
    FlvWriter flv;
    flv.tag(9, Bytes{0x12, 0, 0, 0, 0});
    return flv.bytes;
  };
  auto broken_sequence_header = [] {
    FlvWriter flv;
    Bytes body = sequence_header();
    body.resize(body.size() - 2);
    flv.tag(9, body);
    return flv.bytes;
  };
  const struct {
    const char* what;
    Bytes stream;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"raw Annex-B", annex_b({AUD_NAL, SLICE_NAL}), "FFmpeg H.264 output is not FLV"},
      {"a tag over the limit", over_limit(), "H.264 access unit exceeded safety limit"},
      {"a unit at the limit", unit_of(64), nullptr},
      {"a unit over the limit with its delimiter", unit_of(65),
       "H.264 access unit exceeded safety limit"},
      {"a NAL unit past its tag", nal_past_its_tag(),
       "FFmpeg H.264 output has a NAL unit cut short"},
      {"another codec", other_codec(), "FFmpeg H.264 output is not H.264"},
      {"a sequence header cut short", broken_sequence_header(),
       "FFmpeg H.264 output has a broken sequence header"},
  };
  for (const auto& c : cases) {
    FlvAccessUnitReader reader(64);
    if (!c.error) {
      EXPECT_EQ(reader.feed(c.stream).size(), 1u) << c.what;
      continue;
    }
    try {
      reader.feed(c.stream);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const FlvFormatError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
  }
}

bool has_nal(const Bytes& unit, int type) {
  // annex_b_nal_type() looks at the start of the view it is given, so the view is moved to each
  // NAL unit in turn.
  for (const auto at : start_codes(unit)) {
    if (annex_b_nal_type(ByteView(unit).subspan(at)) == type) return true;
  }
  return false;
}

// Units the encoder wrote without a delimiter get one, its primary_pic_type
// from the slice types in their headers; a unit with one keeps it.
TEST(FlvAccessUnitReader, EveryUnitBeginsWithADelimiterOfItsSliceTypes) {
  // Slice headers: first_mb_in_slice, then slice_type, both exp-Golomb.
  const Bytes p_slice{0x41, 0x98};     // 0, 5 (P, the whole picture)
  const Bytes b_slice{0x01, 0x9C};     // 0, 6 (B)
  const Bytes i_slice{0x21, 0xB8};     // 0, 2 (I)
  const Bytes unreadable{0x41, 0x00};  // runs out inside first_mb_in_slice
  // first_mb_in_slice with 22 leading zero bits and 22 zero bits after its 1,
  // then 5 (P): twice 00 00 before a byte under 4, so twice an emulation
  // prevention byte 03 that is not part of the header.
  const Bytes escaped{0x41, 0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03, 0x01, 0x80};
  const struct {
    const char* what;
    std::vector<Bytes> nals;
    std::uint8_t delimiter;
  } cases[] = {
      {"I slices", {i_slice, i_slice}, 0x10},
      {"a P picture", {p_slice}, 0x30},
      {"P and I slices", {p_slice, i_slice}, 0x30},
      {"a B picture", {b_slice}, 0x50},
      {"a header past an emulation prevention byte", {escaped}, 0x30},
      {"an unreadable header", {unreadable}, 0xF0},
      {"no slice", {SEI_NAL}, 0x10},
  };
  for (const auto& c : cases) {
    FlvWriter flv;
    flv.tag(9, sequence_header());
    flv.nal_units(false, c.nals);
    FlvAccessUnitReader reader(LIMIT);
    const auto units = reader.feed(flv.bytes);
    ASSERT_EQ(units.size(), 1u) << c.what;
    std::vector<Bytes> want{{0x09, c.delimiter}};
    want.insert(want.end(), c.nals.begin(), c.nals.end());
    EXPECT_EQ(units[0], annex_b(want)) << c.what;
  }
  // A key unit without parameter sets gets them after the written delimiter.
  for (const auto& nals : {std::vector<Bytes>{IDR_NAL}, std::vector<Bytes>{SEI_NAL, IDR_NAL}}) {
    FlvWriter flv;
    flv.tag(9, sequence_header());
    flv.nal_units(true, nals);
    FlvAccessUnitReader reader(LIMIT);
    std::vector<Bytes> want{{0x09, 0x10}, SPS_NAL, PPS_NAL};
    want.insert(want.end(), nals.begin(), nals.end());
    EXPECT_EQ(reader.feed(flv.bytes), (std::vector<Bytes>{annex_b(want)}));
  }
  // One of the encoder's own stays as it is, with the parameter sets after it.
  FlvWriter flv;
  flv.tag(9, sequence_header());
  flv.nal_units(true, {{0x09, 0x50}, IDR_NAL});
  FlvAccessUnitReader reader(LIMIT);
  EXPECT_EQ(reader.feed(flv.bytes),
            (std::vector<Bytes>{annex_b({{0x09, 0x50}, SPS_NAL, PPS_NAL, IDR_NAL})}));
}

// The delimiters the reader writes are byte for byte those of FFmpeg's
// h264_metadata filter, over a real encoder's key and P pictures.
TEST(FlvAccessUnitReader, DelimitersAreThoseOfFfmpegsFilter) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const auto encode = [](bool filter) {
    std::vector<std::string> args{"-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc=size=320x240:rate=30",
                                  "-frames:v",
                                  "40",
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "ultrafast",
                                  "-tune",
                                  "zerolatency",
                                  "-g",
                                  "30",
                                  "-bf",
                                  "0"};
    if (filter) args.insert(args.end(), {"-bsf:v", "h264_metadata=aud=insert"});
    args.insert(args.end(), {"-f", "flv", "pipe:1"});
    const auto run = platform::run_captured("/usr/bin/ffmpeg", args, std::chrono::seconds(30));
    EXPECT_EQ(run.exit_code, 0) << run.error;
    FlvAccessUnitReader reader(LIMIT);
    return reader.feed(
        ByteView(reinterpret_cast<const std::uint8_t*>(run.output.data()), run.output.size()));
  };
  const auto ours = encode(false);
  const auto ffmpegs = encode(true);
  ASSERT_EQ(ours.size(), 40u);
  ASSERT_EQ(ours.size(), ffmpegs.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_GE(ours[i].size(), 6u);
    EXPECT_EQ(ours[i][5], i % 30 == 0 ? 0x10 : 0x30) << i;
    EXPECT_EQ(ours[i], ffmpegs[i]) << "unit " << i;
  }
}

TEST(FlvAccessUnitReader, TheRealEncoderGivesWholeUnitsWithParameterSetsInEveryKeyUnit) {
  if (!fs::exists("/usr/bin/ffmpeg") || !test::xvfb_available())
    GTEST_SKIP() << "ffmpeg or Xvfb is not installed";
  test::XvfbDisplay display(320, 240);
  const auto full = build_h264_command("/usr/bin/ffmpeg", "libx264", 320, 4'000'000,
                                       desktop_grab_input({0, 0, 320, 240, true}), 30);
  // The encoder's command as the host runs it, and the same with the
  // parameter sets kept only in the stream's header, as other encoders do.
  std::vector<std::string> in_band(full.begin() + 1, full.end() - 1);
  std::vector<std::string> header_only = in_band;
  // erase(at) removes the rest of the argument too, which is right only while repeat-headers is
  // the last x264 parameter.
  for (auto& arg : header_only) {
    const auto at = arg.find(":repeat-headers=1");
    if (at != std::string::npos) arg.erase(at);
  }
  ASSERT_NE(header_only, in_band) << "the encoder's command no longer repeats its headers";
  for (auto* args : {&in_band, &header_only}) {
    // "-frames:v" belongs to the output and must precede its name, which is why "pipe:1" was cut
    // off above and is put back here. At 30 pictures between key units, 61 pictures reach a third
    // one: 0, 30 and 60.
    args->insert(args->end(), {"-frames:v", "61", "pipe:1"});
    const auto run = platform::run_captured("/usr/bin/ffmpeg", *args, std::chrono::seconds(30));
    ASSERT_EQ(run.exit_code, 0) << run.error;
    // A new reader for each run, so parameter sets learned from the first stream cannot help the
    // second.
    FlvAccessUnitReader reader(LIMIT);
    const auto units = reader.feed(
        ByteView(reinterpret_cast<const std::uint8_t*>(run.output.data()), run.output.size()));
    ASSERT_EQ(units.size(), 61u);
    for (std::size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(annex_b_nal_type(units[i]), NAL_AUD) << i;
      const bool key = i % 30 == 0;
      EXPECT_EQ(has_nal(units[i], NAL_IDR_SLICE), key) << i;
      // In the second run the encoder leaves SPS and PPS out of the pictures, so this holds only
      // if the reader adds them from the sequence header, and to key units alone.
      EXPECT_EQ(has_nal(units[i], NAL_SPS), key) << i;
      EXPECT_EQ(has_nal(units[i], NAL_PPS), key) << i;
    }
  }
}

}  // namespace
}  // namespace tqr::video
