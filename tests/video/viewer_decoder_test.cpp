#include "video/viewer_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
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

struct Colour {
  int r, g, b;
};

// One decoded picture as the window would get it.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgrx;
  Colour at(int x, int y) const {
    const std::uint8_t* p = bgrx.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return {p[2], p[1], p[0]};
  }
};

Picture copy_of(const DecodedPicture& p) {
  Picture out{p.width(), p.height(), {}};
  out.bgrx.resize(static_cast<std::size_t>(p.width()) * p.height() * 4);
  p.write_bgrx(out.bgrx.data(), static_cast<std::size_t>(p.width()) * 4);
  return out;
}

struct Pictures {
  std::mutex mutex;
  std::vector<Picture> frames;
  std::atomic<int> count{0};
  H264ViewerDecoder::FrameCallback callback() {
    return [this](const DecodedPicture& p) {
      auto copy = copy_of(p);
      std::lock_guard lock(mutex);
      frames.push_back(std::move(copy));
      ++count;
    };
  }
  bool wait_for(int n, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (count < n && Clock::now() < end) std::this_thread::sleep_for(5ms);
    return count >= n;
  }
};

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<Clock::rep> now{Clock::now().time_since_epoch().count()};
  void advance(Clock::duration d) { now += d.count(); }
  std::function<Clock::time_point()> function() {
    return [this] { return Clock::time_point(Clock::duration(now.load())); };
  }
};

const Bytes KEY_UNIT{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88};
// A slice of a picture set never sent: libavcodec reports it as an error.
const Bytes PLAIN_UNIT{0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41, 0x9A};
// A delimiter alone: nothing to decode, nothing wrong.
const Bytes EMPTY_UNIT{0, 0, 0, 1, 0x09, 0xF0};

// `frames` access units of libx264 from an FFmpeg source (`lavfi`), as the
// host sends them: a delimiter before each, the first a key unit.
std::vector<Bytes> recorded_units(const std::string& source, int frames) {
  test::TempDir dir;
  const fs::path stream = dir / "test.h264";
  const std::string make = "ffmpeg -hide_banner -loglevel error -f lavfi -i " + source +
                           " -frames:v " + std::to_string(frames) +
                           " -c:v libx264 -preset ultrafast -tune zerolatency -g 30 -bf 0 "
                           "-bsf:v h264_metadata=aud=insert -f h264 '" +
                           stream.string() + "'";
  EXPECT_EQ(std::system(make.c_str()), 0) << make;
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

TEST(H264PictureDecoder, EachUnitsPictureComesOutOfTheCallThatDecodesIt) {
  // Red 200, green 50, blue 40, then blue 30, 60, 220.
  const auto first = recorded_units("color=c=0xC83228:size=320x240", 3);
  const auto second = recorded_units("color=c=0x1E3CDC:size=320x240", 1);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 1u);
  std::vector<std::string> errors;
  H264PictureDecoder decoder([&](const std::string& line) { errors.push_back(line); });
  std::vector<Picture> pictures;
  const auto keep = [&](const DecodedPicture& p) { pictures.push_back(copy_of(p)); };
  for (std::size_t i = 0; i < first.size(); ++i) {
    decoder.decode(first[i], keep);
    ASSERT_EQ(pictures.size(), i + 1) << "unit " << i << " gave no picture of its own";
  }
  decoder.decode(second[0], keep);  // a new stream's key unit
  ASSERT_EQ(pictures.size(), 4u);
  EXPECT_TRUE(errors.empty()) << errors.front();
  const struct {
    std::size_t picture;
    Colour colour;
  } expected[] = {{0, {200, 50, 40}}, {2, {200, 50, 40}}, {3, {30, 60, 220}}};
  for (const auto& e : expected) {
    const Picture& p = pictures[e.picture];
    ASSERT_EQ(p.width, 320);
    ASSERT_EQ(p.height, 240);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{319, 239}, std::pair{160, 120}}) {
      const Colour c = p.at(x, y);
      EXPECT_NEAR(c.r, e.colour.r, 8) << "picture " << e.picture << " at " << x << "," << y;
      EXPECT_NEAR(c.g, e.colour.g, 8) << "picture " << e.picture << " at " << x << "," << y;
      EXPECT_NEAR(c.b, e.colour.b, 8) << "picture " << e.picture << " at " << x << "," << y;
    }
    for (std::size_t i = 3; i < p.bgrx.size(); i += 4) ASSERT_EQ(p.bgrx[i], 255);
  }
}

// Screens of every width reach the window whole: each pixel of each row is
// written, with 255 in its fourth byte (libswscale's fast converters left the
// last width mod 8 pixels of a row as the buffer had them, a 1366-wide
// screen's right edge among them).
TEST(H264PictureDecoder, EveryPixelOfEveryRowIsWrittenWhateverTheWidth) {
  for (const auto& [width, height] :
       {std::pair{1366, 768}, std::pair{1280, 720}, std::pair{322, 240}, std::pair{50, 12}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const auto units = recorded_units(
        "color=c=0xC83228:size=" + std::to_string(width) + "x" + std::to_string(height), 1);
    ASSERT_EQ(units.size(), 1u);
    H264PictureDecoder decoder([](const std::string&) {});
    int pictures = 0;
    decoder.decode(units[0], [&](const DecodedPicture& p) {
      ++pictures;
      ASSERT_EQ(p.width(), width);
      ASSERT_EQ(p.height(), height);
      const std::size_t stride = static_cast<std::size_t>(width) * 4;
      std::vector<std::uint8_t> bgrx(stride * static_cast<std::size_t>(height), 7);
      p.write_bgrx(bgrx.data(), stride);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const std::uint8_t* px = &bgrx[static_cast<std::size_t>(y) * stride + x * 4u];
          if (std::abs(px[2] - 200) > 8 || std::abs(px[1] - 50) > 8 || std::abs(px[0] - 40) > 8 ||
              px[3] != 255) {
            FAIL() << "pixel " << x << "," << y << " is " << int(px[2]) << "," << int(px[1]) << ","
                   << int(px[0]) << "," << int(px[3]);
          }
        }
      }
    });
    EXPECT_EQ(pictures, 1);
  }
}

TEST(H264PictureDecoder, DamagedAndOversizedStreamsAreReportedNotShown) {
  // 8192x4096 is more than the largest picture the viewer takes.
  const auto huge = recorded_units("color=c=white:size=8192x4096", 1);
  ASSERT_EQ(huge.size(), 1u);
  Bytes cut = recorded_units("testsrc=size=320x240", 1).at(0);
  cut.resize(cut.size() / 3);
  const struct {
    const char* what;
    std::vector<Bytes> units;
  } cases[] = {
      {"a slice of a picture set never sent", {PLAIN_UNIT}},
      {"bytes without a start code", {Bytes(64, 0xA5)}},
      {"a picture larger than the limit", huge},
  };
  for (const auto& c : cases) {
    std::vector<std::string> errors;
    int pictures = 0;
    H264PictureDecoder decoder([&](const std::string& line) { errors.push_back(line); });
    for (const auto& unit : c.units)
      decoder.decode(unit, [&](const DecodedPicture&) { ++pictures; });
    EXPECT_EQ(pictures, 0) << c.what;
    EXPECT_FALSE(errors.empty()) << c.what;
    for (const auto& line : errors) EXPECT_FALSE(line.empty()) << c.what;
  }
  // A key picture cut short still decodes, damaged, without a crash or a
  // picture of another size.
  H264PictureDecoder decoder([](const std::string&) {});
  decoder.decode(cut, [&](const DecodedPicture& p) {
    EXPECT_EQ(p.width(), 320);
    EXPECT_EQ(p.height(), 240);
    copy_of(p);
  });
}

TEST(H264ViewerDecoder, DecodesRealH264AtOnceOnItsThread) {
  ASSERT_TRUE(H264ViewerDecoder::available());
  const auto units = recorded_units("testsrc=size=1920x1080:rate=30", 8);
  ASSERT_EQ(units.size(), 8u);
  ASSERT_TRUE(access_unit_is_key(units[0]));

  Pictures pictures;
  H264ViewerDecoder decoder(pictures.callback());
  decoder.start();
  // Each unit's picture comes without a next unit behind it (fed faster than
  // it decodes, a backlog would be thrown away: that rule has its own test).
  for (std::size_t i = 0; i < units.size(); ++i) {
    decoder.feed(units[i]);
    ASSERT_TRUE(pictures.wait_for(static_cast<int>(i) + 1)) << "no picture for unit " << i;
  }
  decoder.check_health();
  decoder.close();
  std::lock_guard lock(pictures.mutex);
  for (const auto& p : pictures.frames) {
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(p.height, 1080);
  }
}

// Blocks the decoder's thread inside the callback until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  H264ViewerDecoder::FrameCallback callback() {
    return [this](const DecodedPicture&) {
      ++entered;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
      }
      ++left;  // the last the callback does with the gate
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_entered() {
    for (int i = 0; i < 1000 && entered == 0; ++i) std::this_thread::sleep_for(5ms);
    return entered > 0;
  }
};

TEST(H264ViewerDecoder, QueueLimitsWithPicturesFlowing) {
  const auto units = recorded_units("testsrc=size=320x240", 1);
  Gate gate;
  H264ViewerDecoder decoder(gate.callback());
  decoder.start();
  decoder.feed(units.at(0));
  ASSERT_TRUE(gate.wait_entered());  // the decoder is held in its first picture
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
  gate.release();
  decoder.close();
}

TEST(H264ViewerDecoder, SixtyFourMayWaitBeforeTheFirstPicture) {
  // Not started: nothing is taken from the queue.
  H264ViewerDecoder decoder({});
  decoder.feed(KEY_UNIT);
  for (int i = 0; i < 63; ++i) decoder.feed(PLAIN_UNIT);
  EXPECT_EQ(decoder.pending(), 64u);
  decoder.feed(PLAIN_UNIT);
  EXPECT_EQ(decoder.pending(), 0u);
}

TEST(H264ViewerDecoder, CloseFromAnyThreadWhileAPictureIsBeingHandedOn) {
  const auto units = recorded_units("testsrc=size=320x240", 1);
  {
    // The window's thread closes while the callback is stuck: close gives it
    // half a second and returns; the thread ends later on its own.
    Gate gate;
    H264ViewerDecoder decoder(gate.callback());
    decoder.start();
    decoder.feed(units.at(0));
    ASSERT_TRUE(gate.wait_entered());
    const auto began = Clock::now();
    decoder.close();
    EXPECT_LT(Clock::now() - began, 2s);
    decoder.close();            // again: nothing to do
    decoder.feed(units.at(0));  // after close: ignored
    EXPECT_EQ(decoder.pending(), 0u);
    gate.release();
    // The thread left behind finishes on its own state; only the gate is the test's.
    for (int i = 0; i < 1000 && gate.left == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(gate.left, 1);
  }
  {
    // The callback itself closes (the window went away while painting).
    std::atomic<int> calls{0};
    H264ViewerDecoder* self = nullptr;
    H264ViewerDecoder decoder([&](const DecodedPicture&) {
      ++calls;
      self->close();
    });
    self = &decoder;
    decoder.start();
    decoder.feed(units.at(0));
    for (int i = 0; i < 1000 && calls == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls, 1);
    decoder.close();
  }
}

TEST(H264ViewerDecoder, NoPictureForFifteenSecondsOfInputFails) {
  ManualClock clock;
  H264ViewerDecoder decoder({}, clock.function());
  decoder.start();
  // 10 s of input, a 3-s pause, then input again: the 15 s count afresh.
  for (int i = 0; i < 300; ++i, clock.advance(33ms)) decoder.feed(EMPTY_UNIT);
  clock.advance(3s);
  int fed = 0;
  std::string message;
  try {
    for (; fed < 1000; ++fed, clock.advance(33ms)) decoder.feed(EMPTY_UNIT);
  } catch (const H264DecodeError& e) {
    message = e.what();
  }
  // 15 s at 33 ms a unit: the 455th unit of the new period is the first at 15 s.
  EXPECT_EQ(fed, 455);
  // libavcodec may have said something of the empty units ("no frame!"): its
  // words then follow.
  EXPECT_EQ(message.rfind("H.264 decoder produced no frames while video kept arriving", 0), 0u)
      << message;
  decoder.close();
}

// A host sending garbage: the decoder keeps saying so (and may still put out
// pictures, green garbage, which fool the rule of the test above).
TEST(H264ViewerDecoder, FiveSecondsOfDecodingErrorsFail) {
  ManualClock clock;
  H264ViewerDecoder decoder({}, clock.function());
  decoder.start();
  std::string message;
  double seconds = 0;
  try {
    for (int i = 0; i < 1000; ++i) {
      decoder.feed(PLAIN_UNIT);
      // Each unit's errors are reported at the time it was decoded.
      for (int wait = 0; wait < 200 && decoder.pending() > 0; ++wait) {
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(2ms);
      clock.advance(33ms);
      seconds += 0.033;
    }
  } catch (const H264DecodeError& e) {
    message = e.what();
  }
  EXPECT_EQ(message.rfind("H.264 decoder kept reporting decoding errors; FFmpeg: ", 0), 0u)
      << message;
  EXPECT_NE(message.find("PPS"), std::string::npos) << message;  // libavcodec's own words
  EXPECT_GE(seconds, 5.0);
  EXPECT_LT(seconds, 7.0);
  decoder.close();
}

}  // namespace
}  // namespace tqr::video
