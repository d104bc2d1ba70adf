#include "video/viewer_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"
#include "video/annex_b.h"

namespace tqr::video {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Scripts standing in for FFmpeg in the failure cases: each is written for the
// behaviour under test, and TARVOK_QUEST_FFMPEG points the decoder at it.
class FakeDecoder {
 public:
  explicit FakeDecoder(const std::string& body)
      : path_(dir_ / "fake-ffmpeg"),
        env_("TARVOK_QUEST_FFMPEG", (dir_ / "fake-ffmpeg").string().c_str()) {
    test::write_file(path_, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add);
  }
  fs::path file(const std::string& name) const { return dir_ / name; }

 private:
  test::TempDir dir_;
  fs::path path_;
  test::ScopedEnv env_;
};

// A minimal BMP file header of `size` bytes, as printf escapes.
std::string bmp_printf(std::uint32_t size) {
  std::string out = "printf 'BM";
  for (int i = 0; i < 4; ++i) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "\\%03o", (size >> (8 * i)) & 0xFF);
    out += byte;
  }
  return out + "'; head -c " + std::to_string(size - 6) + " /dev/zero";
}

struct Pictures {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> frames;
  std::atomic<int> count{0};
  H264ViewerDecoder::FrameCallback callback() {
    return [this](std::vector<std::uint8_t> bmp) {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(bmp));
      ++count;
    };
  }
  bool wait_for(int n, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (count < n && Clock::now() < end) std::this_thread::sleep_for(5ms);
    return count >= n;
  }
};

// Polls check_health until it throws; returns the message ("" if it never did).
std::string wait_for_failure(H264ViewerDecoder& decoder, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    try {
      decoder.check_health();
    } catch (const H264DecodeError& e) {
      return e.what();
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

const Bytes KEY_UNIT{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88};
const Bytes PLAIN_UNIT{0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41, 0x9A};

// `frames` access units of libx264 at 1920x1080 as the host sends them: a
// delimiter before each, the first a key unit.
std::vector<Bytes> recorded_units(int frames) {
  test::TempDir dir;
  const fs::path stream = dir / "test.h264";
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=1920x1080:rate=30 "
      "-frames:v " +
      std::to_string(frames) +
      " -c:v libx264 -preset ultrafast -tune zerolatency -g 30 -bf 0 "
      "-bsf:v h264_metadata=aud=insert -f h264 '" +
      stream.string() + "'";
  EXPECT_EQ(std::system(make.c_str()), 0);
  const std::string bytes = test::read_file(stream);
  H264AccessUnitParser parser;
  auto units =
      parser.feed(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // The last access unit completes when a delimiter follows it.
  auto last = parser.feed(Bytes{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x09});
  units.insert(units.end(), last.begin(), last.end());
  EXPECT_EQ(units.size(), static_cast<std::size_t>(frames));
  return units;
}

TEST(H264ViewerDecoder, APictureComesForAUnitWithoutWaitingForTheNext) {
  if (!H264ViewerDecoder::available()) GTEST_SKIP() << "ffmpeg is not installed";
  const auto units = recorded_units(2);
  ASSERT_EQ(units.size(), 2u);
  Pictures pictures;
  H264ViewerDecoder decoder(pictures.callback());
  decoder.start();
  // One key unit and nothing after it, with FFmpeg's input left open: the
  // picture must come all the same (a raw H.264 reader would wait for the
  // next unit to begin).
  decoder.feed(units[0]);
  EXPECT_TRUE(pictures.wait_for(1)) << "no picture without a next unit";
  decoder.feed(units[1]);
  EXPECT_TRUE(pictures.wait_for(2)) << "no picture for the second unit";
  decoder.check_health();
  decoder.close();
}

TEST(H264ViewerDecoder, DecodesRealH264ToWholeBmpPictures) {
  if (!H264ViewerDecoder::available()) GTEST_SKIP() << "ffmpeg is not installed";
  const auto units = recorded_units(8);
  ASSERT_EQ(units.size(), 8u);
  ASSERT_TRUE(access_unit_is_key(units[0]));

  Pictures pictures;
  H264ViewerDecoder decoder(pictures.callback());
  decoder.start();
  for (const auto& unit : units) decoder.feed(unit);
  // Every unit's picture comes while FFmpeg's input stays open: each unit's
  // end is marked when it is written.
  ASSERT_TRUE(pictures.wait_for(8)) << pictures.count;
  decoder.check_health();
  decoder.close();
  std::lock_guard lock(pictures.mutex);
  for (const auto& bmp : pictures.frames) {
    ASSERT_EQ(bmp.size(), 6'220'854u);  // 54 + 1080 rows of 5760 bytes
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(le32(bmp, 2), 6'220'854u);
    EXPECT_EQ(le32(bmp, 18), 1920u);
    EXPECT_EQ(static_cast<std::int32_t>(le32(bmp, 22)) < 0
                  ? -static_cast<std::int32_t>(le32(bmp, 22))
                  : static_cast<std::int32_t>(le32(bmp, 22)),
              1080);
  }
}

TEST(H264ViewerDecoder, BrokenOutputFramingFails) {
  struct Case {
    std::string output;
    std::string message;
  } cases[] = {
      {"printf 'GIF89a and more'", "H.264 decoder output lost BMP framing (exit="},
      {bmp_printf(54) + "; printf 'XX0000'", "H.264 decoder output lost BMP framing (exit="},
      {"printf 'BM\\065\\000\\000\\000'", "H.264 decoder output exceeded the frame limit (exit="},
      {"printf 'BM\\001\\000\\000\\004'", "H.264 decoder output exceeded the frame limit (exit="},
      {"printf 'BM\\200\\000\\000\\000abc'; exec 1>&-", "H.264 decoder output ended (exit="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    FakeDecoder fake("echo 'fake decoder: warming up' >&2; echo '  bad   data  ' >&2; sleep 0.3; " +
                     c.output + "; exec sleep 30");
    Pictures pictures;
    H264ViewerDecoder decoder(pictures.callback());
    decoder.start();
    const std::string message = wait_for_failure(decoder);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_NE(message.find("; FFmpeg: fake decoder: warming up | bad data"), std::string::npos)
        << message;
    // feed reports the same failure.
    EXPECT_THROW(decoder.feed(KEY_UNIT), H264DecodeError);
    decoder.close();
  }
}

TEST(H264ViewerDecoder, ExitedDecoderReportsCodeAndLastErrorLines) {
  std::string lines;
  for (int i = 1; i <= 14; ++i) lines += "echo 'line " + std::to_string(i) + "' >&2; ";
  FakeDecoder fake(lines + "printf '\\377\\376 bad bytes\\n' >&2; exit 3");
  H264ViewerDecoder decoder({});
  decoder.start();
  const std::string message = wait_for_failure(decoder);
  // The output reader usually notices first; the exit itself may too.
  EXPECT_TRUE(message.rfind("H.264 decoder output ended (exit=3); FFmpeg: ", 0) == 0 ||
              message.rfind("H.264 decoder exited (exit=3); FFmpeg: ", 0) == 0)
      << message;
  // The last 12 lines only, undecodable bytes replaced.
  EXPECT_NE(message.find("FFmpeg: line 4 | line 5 |"), std::string::npos) << message;
  EXPECT_NE(message.find("line 14 | \xEF\xBF\xBD\xEF\xBF\xBD bad bytes"), std::string::npos)
      << message;
  decoder.close();
  EXPECT_NO_THROW(decoder.check_health());  // closing: nothing to report
}

TEST(H264ViewerDecoder, StartFailures) {
  {
    test::ScopedEnv none("TARVOK_QUEST_FFMPEG", nullptr);
    test::ScopedEnv path("PATH", "/nonexistent");
    H264ViewerDecoder decoder({});
    EXPECT_FALSE(H264ViewerDecoder::available());
    try {
      decoder.start();
      ADD_FAILURE() << "started without FFmpeg";
    } catch (const H264DecodeError& e) {
      EXPECT_STREQ(e.what(), "FFmpeg is required to decode the H.264 stream");
    }
  }
  test::TempDir dir;
  test::write_file(dir / "ffmpeg", "not a program");  // exists, cannot be run
  test::ScopedEnv env("TARVOK_QUEST_FFMPEG", (dir / "ffmpeg").string().c_str());
  H264ViewerDecoder decoder({});
  try {
    decoder.start();
    ADD_FAILURE() << "started a file that is not a program";
  } catch (const H264DecodeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not start the H.264 decoder: ", 0), 0u)
        << e.what();
  }
}

TEST(H264ViewerDecoder, CloseKillsADecoderThatIgnoresTermination) {
  FakeDecoder stubborn("echo $$ > \"$TQR_PID_FILE\"; trap '' TERM; while :; do sleep 0.05; done");
  const fs::path pid_file = stubborn.file("pid");
  test::ScopedEnv pid_env("TQR_PID_FILE", pid_file.string().c_str());
  H264ViewerDecoder decoder({});
  decoder.start();
  for (int i = 0; i < 500 && test::read_file(pid_file).empty(); ++i)
    std::this_thread::sleep_for(5ms);
  const std::string pid = test::read_file(pid_file);
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));

  const auto begin = Clock::now();
  decoder.close();
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, 1900ms) << "killed before its 2 s of grace";
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));

  const auto again = Clock::now();
  decoder.close();
  EXPECT_LT(Clock::now() - again, 500ms);
  decoder.feed(KEY_UNIT);  // after close: nothing, no error
  EXPECT_EQ(decoder.pending(), 0u);
}

// A fake that never reads its input (so the input writer blocks on the first
// large unit and the rest wait in the queue) and, when asked, shows one picture.
std::string stalled_decoder(bool picture) {
  return (picture ? bmp_printf(54) + "; " : std::string()) + "exec sleep 30";
}

TEST(H264ViewerDecoder, QueueLimitsWithPicturesFlowing) {
  FakeDecoder fake(stalled_decoder(true));
  Pictures pictures;
  H264ViewerDecoder decoder(pictures.callback());
  decoder.start();
  ASSERT_TRUE(pictures.wait_for(1));
  EXPECT_EQ(pictures.frames.at(0).size(), 54u);

  Bytes big(1 << 20, 0x55);  // fills the pipe: the writer holds it from now on
  std::copy(PLAIN_UNIT.begin(), PLAIN_UNIT.end(), big.begin());
  decoder.feed(big);
  for (int i = 0; i < 500 && decoder.pending() > 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(decoder.pending(), 0u);

  for (int i = 0; i < 4; ++i) decoder.feed(PLAIN_UNIT);
  EXPECT_EQ(decoder.pending(), 4u);
  decoder.feed(PLAIN_UNIT);  // a fifth: the backlog and this unit go
  EXPECT_EQ(decoder.pending(), 0u);
  decoder.feed(PLAIN_UNIT);  // waiting for a key unit
  EXPECT_EQ(decoder.pending(), 0u);
  decoder.feed(KEY_UNIT);
  EXPECT_EQ(decoder.pending(), 1u);
  for (int i = 0; i < 3; ++i) decoder.feed(PLAIN_UNIT);
  EXPECT_EQ(decoder.pending(), 4u);
  decoder.feed(KEY_UNIT);  // 4 pending and a key unit: it replaces them
  EXPECT_EQ(decoder.pending(), 1u);
  decoder.close();
}

TEST(H264ViewerDecoder, SixtyFourMayWaitBeforeTheFirstPicture) {
  FakeDecoder fake(stalled_decoder(false));
  H264ViewerDecoder decoder({});
  decoder.start();
  Bytes big(1 << 20, 0x55);
  std::copy(KEY_UNIT.begin(), KEY_UNIT.end(), big.begin());
  decoder.feed(big);
  for (int i = 0; i < 500 && decoder.pending() > 0; ++i) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 64; ++i) decoder.feed(PLAIN_UNIT);
  EXPECT_EQ(decoder.pending(), 64u);
  decoder.feed(PLAIN_UNIT);
  EXPECT_EQ(decoder.pending(), 0u);
  decoder.close();
}

TEST(H264ViewerDecoder, NoPictureForFifteenSecondsOfInputFails) {
  FakeDecoder fake("echo 'no pictures from me' >&2; cat > /dev/null; exec sleep 30");
  std::atomic<Clock::rep> now{Clock::now().time_since_epoch().count()};
  auto advance = [&](std::chrono::milliseconds d) {
    now += std::chrono::duration_cast<Clock::duration>(d).count();
  };
  H264ViewerDecoder decoder({}, [&] { return Clock::time_point(Clock::duration(now.load())); });
  decoder.start();
  std::this_thread::sleep_for(500ms);  // let the fake's words reach the error tail
  // 10 s of input, a 3-s pause, then input again: the 15 s count afresh.
  for (int i = 0; i < 300; ++i, advance(33ms)) decoder.feed(PLAIN_UNIT);
  advance(3s);
  int fed = 0;
  std::string message;
  try {
    for (; fed < 1000; ++fed, advance(33ms)) decoder.feed(PLAIN_UNIT);
  } catch (const H264DecodeError& e) {
    message = e.what();
  }
  // 15 s at 33 ms a unit: the 455th unit of the new period is the first at 15 s.
  EXPECT_EQ(fed, 455);
  EXPECT_EQ(message,
            "H.264 decoder produced no frames while video kept arriving (exit=running); FFmpeg: no "
            "pictures from me");
  decoder.close();
}

// A host sending garbage: FFmpeg keeps saying so (and may still put out
// pictures, green garbage, which fool the rule of the test above).
TEST(H264ViewerDecoder, FiveSecondsOfDecodingErrorsFail) {
  FakeDecoder fake(
      "cat > /dev/null & while :; do echo 'error while decoding MB 3 7' >&2; sleep 0.02; done");
  std::atomic<Clock::rep> now{Clock::now().time_since_epoch().count()};
  H264ViewerDecoder decoder({}, [&] { return Clock::time_point(Clock::duration(now.load())); });
  decoder.start();
  std::string message;
  double seconds = 0;
  try {
    for (int i = 0; i < 1000; ++i) {
      decoder.feed(PLAIN_UNIT);
      // Real time passes too, so the error lines come in between.
      std::this_thread::sleep_for(10ms);
      now += std::chrono::duration_cast<Clock::duration>(33ms).count();
      seconds += 0.033;
    }
  } catch (const H264DecodeError& e) {
    message = e.what();
  }
  EXPECT_EQ(message.rfind("H.264 decoder kept reporting decoding errors (exit=running); FFmpeg: "
                          "error while decoding MB 3 7",
                          0),
            0u)
      << message;
  EXPECT_GE(seconds, 5.0);
  EXPECT_LT(seconds, 7.0);
  decoder.close();
}

}  // namespace
}  // namespace tqr::video
