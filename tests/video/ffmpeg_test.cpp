/*
 * Checks how FFmpeg is found, probed and told to encode a screen as H.264. Most command tests
 * compare argument lists without starting anything; two run the installed FFmpeg, to measure a
 * decoded picture and to see which monitor is grabbed. A grab input, a target width and a bitrate
 * go into build_h264_command, whose first element is the executable and whose remaining elements
 * are its arguments. The path and probe tests use shell scripts in temporary folders, and count
 * probe runs by the lines a script appends to a file. Tests that need installed programs skip
 * themselves when these are absent.
 */
#include "video/ffmpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"
#include "video/capture.h"
#include "video/flv.h"
#include "video/viewer_decoder.h"

namespace tqr::video {
namespace {

namespace fs = std::filesystem;

// A shell script standing in for FFmpeg; `body` runs with the arguments in "$@".
fs::path write_script(const fs::path& path, const std::string& body) {
  // The "#!/bin/sh" line lets the file be started directly as a program, so a caller can pass its
  // path wherever an FFmpeg executable is expected.
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  // Adds the owner's execute permission to those the file already has; without it the script could
  // not be started.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
  return path;
}

// The argument after `option` in a command line, or "(missing)".
std::string value_after(const std::vector<std::string>& command, const std::string& option) {
  // Finds the first match only, so this suits options that occur once. "-f" stands both before the
  // input and before the output, and would give the input's format.
  const auto at = std::find(command.begin(), command.end(), option);
  // The end check has to come before at + 1, which may not be formed from end(). An option
  // standing last has no value and also gives "(missing)".
  return at == command.end() || at + 1 == command.end() ? std::string("(missing)") : *(at + 1);
}

// Counts newline characters, so a last line without one is not counted. The probe scripts write
// with echo, which ends each run's line.
int count_lines(const fs::path& path) {
  const std::string text = test::read_file(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The target width is the smaller of source and maximum, rounded down to an even number: 1365
// gives 1364, and 3840 capped at 1281 gives 1280. The ladder is the full rate, then two thirds, a
// half, a third and a sixth of it, with fractions cut off: 4'000'000 gives 2'666'666 and 666'666.
TEST(H264Settings, TargetWidthBitrateAndLadder) {
  struct Case {
    int source, max, width;
    std::int64_t rate;
    std::vector<std::int64_t> ladder;
  } cases[] = {
      {2560, 1920, 1920, 6'000'000, {6'000'000, 4'000'000, 3'000'000, 2'000'000, 1'000'000}},
      {1366, 1920, 1366, 4'000'000, {4'000'000, 2'666'666, 2'000'000, 1'333'333, 666'666}},
      {1365, 1920, 1364, 4'000'000, {4'000'000, 2'666'666, 2'000'000, 1'333'333, 666'666}},
      {3840, 1281, 1280, 4'000'000, {4'000'000, 2'666'666, 2'000'000, 1'333'333, 666'666}},
      {1920, 1920, 1920, 6'000'000, {6'000'000, 4'000'000, 3'000'000, 2'000'000, 1'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(h264_target_width(c.source, c.max), c.width);
    // Rate and ladder are asked for with the target width, not the source width, so a 3840-wide
    // screen sent at 1280 gets the 4'000'000 rate.
    EXPECT_EQ(h264_bitrate(c.width), c.rate);
    EXPECT_EQ(h264_bitrate_ladder(c.width), c.ladder);
  }
}

TEST(H264Command, EveryEncoderInOrder) {
  // FFmpeg applies options to the next file named, so the grab options must stand before "-i". In
  // the scale filter, -2 makes FFmpeg derive the height from the aspect ratio and keep it even, as
  // nv12's halved colour planes need.
  const std::vector<std::string> head{"C:\\ffmpeg\\ffmpeg.exe",
                                      "-hide_banner",
                                      "-loglevel",
                                      "warning",
                                      "-f",
                                      "gdigrab",
                                      "-draw_mouse",
                                      "1",
                                      "-framerate",
                                      "60",
                                      "-offset_x",
                                      "0",
                                      "-offset_y",
                                      "0",
                                      "-video_size",
                                      "1920x1080",
                                      "-i",
                                      "desktop",
                                      "-an",
                                      "-vf",
                                      "scale=1920:-2:flags=fast_bilinear,format=nv12",
                                      "-c:v"};
  // Only the arguments between the encoder's name and "-b:v" differ from encoder to encoder; what
  // comes before and after is shared.
  struct Case {
    std::string encoder;
    std::vector<std::string> tuning;
  } cases[] = {
      {"h264_nvenc", {"-preset", "p1", "-tune", "ll", "-rc", "cbr", "-forced-idr", "1"}},
      {"h264_amf", {"-usage", "lowlatency", "-quality", "speed", "-rc", "cbr"}},
      {"h264_qsv", {"-preset", "veryfast", "-look_ahead", "0"}},
      {"libx264",
       {"-preset", "ultrafast", "-tune", "zerolatency", "-x264-params",
        "keyint=60:min-keyint=60:scenecut=0:bframes=0:repeat-headers=1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected = head;
    expected.push_back(c.encoder);
    expected.insert(expected.end(), c.tuning.begin(), c.tuning.end());
    // The numbers follow from the call: the buffer is half of the 6'000'000 rate, and "-g 60" at
    // 60 pictures a second gives a key picture each second.
    for (const char* a : {"-b:v", "6000000", "-maxrate", "6000000", "-bufsize", "3000000", "-g",
                          "60", "-bf", "0", "-f", "flv", "-flush_packets", "1", "pipe:1"})
      expected.push_back(a);
    // The whole list is compared, so an added, missing or moved argument fails the test for that
    // encoder.
    EXPECT_EQ(build_h264_command("C:\\ffmpeg\\ffmpeg.exe", c.encoder, 1920, 6'000'000,
                                 gdigrab_input({0, 0, 1920, 1080, true}), 60),
              expected);
  }
}

TEST(H264Command, X11GrabAndLowerRungs) {
  // At the slower capture rate: a key picture still once a second.
  const auto command = build_h264_command("/usr/bin/ffmpeg", "libx264", 1364, 2'666'666,
                                          x11grab_input(":7", {0, 0, 1365, 768, true}), 30);
  // The grab keeps the monitor's odd width of 1365; evenness is reached in the scale filter, which
  // is given 1364. The monitor's origin is part of the input name, ":7+0,0".
  const std::vector<std::string> grab{"-f",
                                      "x11grab",
                                      "-draw_mouse",
                                      "1",
                                      "-framerate",
                                      "30",
                                      "-video_size",
                                      "1365x768",
                                      "-i",
                                      ":7+0,0",
                                      "-an",
                                      "-vf",
                                      "scale=1364:-2:flags=fast_bilinear,format=nv12"};
  // Guards the iterator arithmetic below. The 4 skipped elements are the executable,
  // "-hide_banner", "-loglevel" and its value.
  ASSERT_GT(command.size(), 4 + grab.size());
  EXPECT_EQ(std::vector<std::string>(command.begin() + 4, command.begin() + 4 + grab.size()), grab);
  const auto keys = std::find(command.begin(), command.end(), "-g");
  ASSERT_NE(keys, command.end());
  EXPECT_EQ(*(keys + 1), "30");
  // libx264 receives the key picture interval a second time in its own parameters, and both must
  // follow the rate of 30. With scenecut=0, no extra key pictures come at scene changes.
  EXPECT_NE(std::find(command.begin(), command.end(),
                      "keyint=30:min-keyint=30:scenecut=0:bframes=0:repeat-headers=1"),
            command.end());
  // The rate buffer holds half a second of the rate, and never less than 500 kbit.
  for (const auto& [rate, buffer] : {std::pair<std::int64_t, std::string>{2'666'666, "1333333"},
                                     {1'000'000, "500000"},
                                     {600'000, "500000"}}) {
    // Half of 2'666'666 is 1'333'333. 1'000'000 lands exactly on the floor of 500'000, and 600'000
    // would give 300'000 and is raised to it.
    const auto rung = build_h264_command("/usr/bin/ffmpeg", "libx264", 1364, rate,
                                         x11grab_input(":7", {0, 0, 1365, 768, true}), 60);
    const auto bufsize = std::find(rung.begin(), rung.end(), "-bufsize");
    ASSERT_NE(bufsize, rung.end());
    EXPECT_EQ(*(bufsize + 1), buffer) << rate;
    // The element just before "-bufsize" is the value of "-maxrate", so this also pins the order
    // of the two options.
    EXPECT_EQ(*(bufsize - 1), std::to_string(rate));
  }
}

// Pictures fed by the host: raw BGRX from standard input, each with the time it
// came and none made up or dropped; no grabber options.
TEST(H264Command, PicturesFedByTheHost) {
  // The picture fed is 1366x768 while the stream is 1280 wide, so the input options must carry the
  // source size and leave the scaling to the filter. The bytes on standard input are declared as
  // nv12.
  const auto command =
      build_h264_command("/usr/bin/ffmpeg", "libx264", 1280, 4'000'000, fed_input(1366, 768), 60);
  const std::vector<std::string> input{
      "-f",          "rawvideo", "-framerate",
      "60",          "-pix_fmt", "nv12",
      "-video_size", "1366x768", "-use_wallclock_as_timestamps",
      "1",           "-i",       "pipe:0",
      "-an",         "-vf",      "scale=1280:-2:flags=fast_bilinear,format=nv12"};
  ASSERT_GT(command.size(), 4 + input.size());
  EXPECT_EQ(std::vector<std::string>(command.begin() + 4, command.begin() + 4 + input.size()),
            input);
  auto after = [&command](const std::string& option) { return value_after(command, option); };
  // Passthrough hands each picture on with its own time stamp. A constant output rate would repeat
  // pictures while the screen is still.
  EXPECT_EQ(after("-fps_mode"), "passthrough");
  // A quality rather than a rate: pictures come only with changes, so a rate
  // planned per picture would starve them; the rate buffer still caps the rate.
  EXPECT_EQ(after("-crf"), "23");
  // The cap and its buffer still come from the 4'000'000 passed in, so the bitrate argument
  // matters even though "-crf" sets the quality.
  EXPECT_EQ(after("-maxrate"), "4000000");
  EXPECT_EQ(after("-bufsize"), "2000000");
  EXPECT_EQ(after("-g"), "60");
  EXPECT_EQ(after("-x264-params"),
            "keyint=60:min-keyint=60:scenecut=0:bframes=0:repeat-headers=1:level=4.2");
  // "-draw_mouse" belongs to the screen grabbers; the raw video input has no such option.
  EXPECT_EQ(std::find(command.begin(), command.end(), "-draw_mouse"), command.end());
  EXPECT_EQ(command.back(), "pipe:1");
}

// The stream's first encoder gives a fed libx264's first picture a rate
// buffer of its own, and brings the usual one back from the second picture on;
// where the scaled picture fits level 4.2, the stream declares it (the levels
// below cap a picture at a quarter of its raw size).
TEST(H264Command, TheFirstPictureOfAFedStreamHasABufferOfItsOwn) {
  // Three things decide the result: whether the input is fed, whether this is the stream's start,
  // and whether the scaled picture fits level 4.2. At the start the buffer holds three seconds of
  // the rate, 12'000'000 for 4'000'000, instead of half a second. The zone runs from picture 1,
  // counted from 0, to the largest 32-bit number and sets the usual values back, in kbit: 2000 and
  // 4000.
  const struct {
    const char* what;
    GrabInput grab;
    int width;
    bool start;
    // `params` holds just what follows the common x264 parameters. Level 4.2 allows 8704
    // macroblocks of 16x16 a picture: 1920x1080 takes 120 x 68 = 8160 and declares it, 1920x1200
    // takes 120 x 75 = 9000 and does not.
    std::string bufsize, params;
  } cases[] = {
      {"first encoder", fed_input(1366, 768), 1280, true, "12000000",
       ":level=4.2:zones=1,2147483647,b=1,vbv-bufsize=2000,vbv-maxrate=4000"},
      {"a later encoder", fed_input(1366, 768), 1280, false, "2000000", ":level=4.2"},
      {"1080p", fed_input(1920, 1080), 1920, true, "18000000",
       ":level=4.2:zones=1,2147483647,b=1,vbv-bufsize=3000,vbv-maxrate=6000"},
      {"over level 4.2: x264 chooses", fed_input(1920, 1200), 1920, true, "18000000",
       ":zones=1,2147483647,b=1,vbv-bufsize=3000,vbv-maxrate=6000"},
      {"an encoder that grabs for itself", x11grab_input(":5", {0, 0, 1280, 720}), 1280, true,
       "2000000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For the grabbing input the start flag is true as well, yet the usual buffer and plain
    // parameters are expected: the flag has an effect only on fed input.
    const auto command = build_h264_command("/usr/bin/ffmpeg", "libx264", c.width,
                                            h264_bitrate(c.width), c.grab, 60, c.start);
    EXPECT_EQ(value_after(command, "-bufsize"), c.bufsize);
    EXPECT_EQ(value_after(command, "-x264-params"),
              "keyint=60:min-keyint=60:scenecut=0:bframes=0:repeat-headers=1" + c.params);
  }
}

// The real libx264, fed one picture of a detailed screen (text-like strokes on
// white, the hardest part of a desktop) with the stream's settings: the
// stream's first picture comes sharp; with the usual buffer it came blurred.
TEST(H264Command, TheRealEncodersFirstPictureOfADetailedScreenIsSharp) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // The same size goes in and comes out, so the scale filter changes nothing and the decoded
  // picture can be compared byte for byte with the screen.
  const int width = 1280, height = 720;
  std::vector<std::uint8_t> screen(static_cast<std::size_t>(width) * height * 4, 0);
  // A fixed seed makes the pattern the same in each run, so the measured quality is comparable
  // between runs.
  std::uint32_t noise = 7;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise = noise * 1103515245 + 12345;
      // Each text row is 18 lines high, 11 with strokes and 7 blank, and about 2 in 7 pixels of a
      // stroke line are dark. The upper bits are used because the low bits of such a generator
      // repeat after short periods.
      const bool ink = (y % 18) < 11 && ((noise >> 16) % 7) < 2;
      std::uint8_t* pixel = &screen[(static_cast<std::size_t>(y) * width + x) * 4];
      // Equal blue, green and red make a pure grey, so nv12's halved colour resolution costs
      // nothing and the error measured is mostly the encoder's.
      pixel[0] = pixel[1] = pixel[2] = ink ? 30 : 250;
      pixel[3] = 255;
    }
  }
  std::vector<std::uint8_t> nv12(nv12_bytes(width, height));
  bgrx_to_nv12(screen.data(), static_cast<std::size_t>(width) * 4, width, height, 0, height,
               nv12.data());

  // Runs one encoder from start to end and returns its picture's signal-to-noise ratio in dB,
  // where higher is sharper. The two calls differ in the start flag alone.
  auto first_picture_psnr = [&](bool stream_start) {
    const auto command = build_h264_command("/usr/bin/ffmpeg", "libx264", width, 4'000'000,
                                            fed_input(width, height), 60, stream_start);
    platform::ChildProcess encoder(command.front(),
                                   std::vector<std::string>(command.begin() + 1, command.end()),
                                   platform::ChildStreams{true, true, false});
    // The picture is 1280 x 720 x 1.5 = 1'382'400 bytes, more than a pipe usually holds. Writing
    // on a thread of its own keeps both processes from waiting on each other's full pipe. Closing
    // the input tells FFmpeg that no more pictures come, which lets it finish and end the read
    // loop below.
    std::thread writer([&] {
      encoder.write_input(reinterpret_cast<const char*>(nv12.data()), nv12.size());
      encoder.close_input();
    });
    FlvAccessUnitReader reader(8 * 1024 * 1024);
    std::vector<Bytes> units;
    char buffer[65536];
    while (const std::size_t n = encoder.read_output(buffer, sizeof buffer)) {
      for (auto& unit : reader.feed(ByteView(reinterpret_cast<const std::uint8_t*>(buffer), n)))
        units.push_back(std::move(unit));
    }
    // The thread uses `encoder` and `nv12` by reference and must be joined before it is destroyed,
    // or the program is terminated.
    writer.join();
    // An EXPECT, because GoogleTest's ASSERT macros return without a value and this lambda returns
    // a double. The decoder's callback returns nothing, so it can use ASSERT.
    EXPECT_EQ(units.size(), 1u);
    // Stays 0 if no picture is decoded, which then fails the 33 dB check.
    double psnr = 0;
    H264PictureDecoder decoder([](const std::string&) {});
    for (const auto& unit : units) {
      decoder.decode(unit, [&](const DecodedPicture& picture) {
        ASSERT_EQ(picture.width(), width);
        ASSERT_EQ(picture.height(), height);
        std::vector<std::uint8_t> shown(screen.size());
        picture.write_bgrx(shown.data(), static_cast<std::size_t>(width) * 4);
        double sum = 0;
        for (std::size_t i = 0; i < shown.size(); ++i) {
          // The fourth byte of a pixel carries no colour and is left out of the error.
          if (i % 4 == 3) continue;
          const double d = static_cast<double>(shown[i]) - screen[i];
          sum += d * d;
        }
        // The mean is taken over the three colour bytes of each pixel, hence 3/4 of the buffer's
        // size. 255 is the largest value a byte can take.
        psnr = 10 * std::log10(255.0 * 255.0 / (sum / (static_cast<double>(shown.size()) * 3 / 4)));
      });
    }
    return psnr;
  };
  const double usual = first_picture_psnr(false);
  const double own_buffer = first_picture_psnr(true);
  // Measured here: 20 dB with the usual buffer, 43 with its own.
  EXPECT_GT(own_buffer, 33.0) << "with the usual buffer: " << usual << " dB";
  // The second check is relative, so a change that makes both pictures sharp also shows up here,
  // as the own buffer then no longer makes the difference.
  EXPECT_GT(own_buffer, usual + 8.0);
  std::printf("first picture: %.1f dB with the usual buffer, %.1f with its own\n", usual,
              own_buffer);
}

TEST(H264Command, GrabsOnlyThePrimaryMonitorOfEveryLayout) {
  // Where the primary monitor sits decides what the encoder grabs: its origin
  // and size, never the whole desktop.
  const struct {
    const char* layout;
    platform::MonitorRect primary;
    std::vector<std::string> gdigrab;  // options before "-i desktop"
    std::vector<std::string> x11grab;  // options, "-i", input
  } cases[] = {
      {"one monitor",
       {0, 0, 1920, 1080, true},
       {"-offset_x", "0", "-offset_y", "0", "-video_size", "1920x1080"},
       {"-video_size", "1920x1080", "-i", ":0+0,0"}},
      {"a secondary on the left (Windows: the primary stays at the origin)",
       {0, 0, 2560, 1440, true},
       {"-offset_x", "0", "-offset_y", "0", "-video_size", "2560x1440"},
       {"-video_size", "2560x1440", "-i", ":0+0,0"}},
      {"the primary right of a 1920-wide secondary",
       {1920, 0, 2560, 1440, true},
       {"-offset_x", "1920", "-offset_y", "0", "-video_size", "2560x1440"},
       {"-video_size", "2560x1440", "-i", ":0+1920,0"}},
      {"the primary below a secondary",
       {0, 1080, 1366, 768, true},
       {"-offset_x", "0", "-offset_y", "1080", "-video_size", "1366x768"},
       {"-video_size", "1366x768", "-i", ":0+0,1080"}},
  };
  // Cuts out what depends on the monitor: from behind the value of "-framerate" (+2 steps over the
  // option and its value) up to "-an", which follows the input.
  auto grab_part = [](const std::vector<std::string>& command) {
    const auto from = std::find(command.begin(), command.end(), "-framerate") + 2;
    const auto to = std::find(command.begin(), command.end(), "-an");
    return std::vector<std::string>(from, to);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    std::vector<std::string> windows = c.gdigrab;
    // gdigrab's input is "desktop" in each layout and the offsets choose the part, while x11grab
    // carries the origin in the input's name.
    windows.insert(windows.end(), {"-i", "desktop"});
    EXPECT_EQ(grab_part(build_h264_command("ffmpeg.exe", "libx264", 1280, 4'000'000,
                                           gdigrab_input(c.primary), 60)),
              windows);
    EXPECT_EQ(grab_part(build_h264_command("/usr/bin/ffmpeg", "libx264", 1280, 4'000'000,
                                           x11grab_input(":0", c.primary), 60)),
              c.x11grab);
  }
}

TEST(H264Command, TheRealGrabberSeesThePrimaryMonitorOnly) {
  if (!fs::exists("/usr/bin/ffmpeg") || !test::xvfb_available())
    GTEST_SKIP() << "ffmpeg or Xvfb is not installed";
  test::XvfbDisplay display(640, 240);
  test::X11TestClient client;
  client.paint(0, 0, 320, 240, {220, 20, 20});
  // The halves have clearly different colours, so a grab from the wrong origin shows up in the
  // pixel counts below and not just in the size.
  client.paint(320, 0, 320, 240, {20, 20, 220});
  client.set_monitors({{320, 0, 320, 240}, {0, 0, 320, 240}});  // the right half is primary

  const platform::MonitorRect primary = primary_monitor();
  // The origin of 320 tells the two monitors apart; their sizes are equal.
  EXPECT_EQ(primary, (platform::MonitorRect{320, 0, 320, 240, true}));
  const auto command = build_h264_command("/usr/bin/ffmpeg", "libx264", 320, 4'000'000,
                                          desktop_grab_input(primary), 60);
  // The encoder's own grab options, one picture of it as raw RGB.
  const auto from = std::find(command.begin(), command.end(), "-f");
  // The search for "-f" stops at its first match, the grabber's, so the range to "-an" holds the
  // input options without filter or encoder.
  const auto to = std::find(command.begin(), command.end(), "-an");
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error"};
  args.insert(args.end(), from, to);
  args.insert(args.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  const auto run = platform::run_captured("/usr/bin/ffmpeg", args, std::chrono::seconds(20));
  ASSERT_EQ(run.exit_code, 0) << run.error;
  // Must hold before the loop, which reads three bytes at a time up to i + 2. 320 x 240 x 3 is
  // 230'400 bytes.
  ASSERT_EQ(run.output.size(), 320u * 240 * 3) << "the grab is the primary monitor's size";
  std::size_t red = 0, blue = 0;
  for (std::size_t i = 0; i < run.output.size(); i += 3) {
    // Plain char may be signed, and a painted value of 220 would then read as negative and miss
    // the threshold.
    const auto r = static_cast<unsigned char>(run.output[i]);
    const auto b = static_cast<unsigned char>(run.output[i + 2]);
    red += r > 150 && b < 100;
    blue += b > 150 && r < 100;
  }
  // The pointer is drawn in too, so not quite every pixel is blue.
  EXPECT_EQ(red, 0u) << "pixels of the secondary (red) half were grabbed";
  // At least nine tenths must be blue, more than 69'120 of 76'800 pixels, which leaves room for
  // the pointer.
  EXPECT_GT(blue, 320u * 240 * 9 / 10);
}

TEST(FfmpegPath, EnvironmentVariableTrimmedOrSkipped) {
  test::TempDir dir;
  // The space inside the name checks that blanks are trimmed at the ends only.
  const fs::path exe = write_script(dir / "my ffmpeg", "exit 0");
  {
    test::ScopedEnv env("TARVOK_QUEST_FFMPEG", ("  " + exe.string() + " \t").c_str());
    EXPECT_EQ(ffmpeg_path(), exe);
  }
  {
    // Not an existing file: the next candidates; with an empty search path none is left.
    test::ScopedEnv env("TARVOK_QUEST_FFMPEG", (dir / "missing").string().c_str());
    // This folder holds "my ffmpeg" but no "ffmpeg", and replacing PATH also hides one installed
    // on the machine.
    test::ScopedEnv path("PATH", dir.path().string().c_str());
    EXPECT_EQ(ffmpeg_path(), std::nullopt);
  }
  {
    // A folder is not a regular file either; the search path finds "ffmpeg".
    const fs::path on_path = write_script(dir / "bin" / "ffmpeg", "exit 0");
    test::ScopedEnv env("TARVOK_QUEST_FFMPEG", dir.path().string().c_str());
    // The first entry has no "ffmpeg" in it, so the search has to go on to the second.
    const std::string search = (dir / "empty").string() + ":" + (dir / "bin").string();
    test::ScopedEnv path("PATH", search.c_str());
    EXPECT_EQ(ffmpeg_path(), on_path);
  }
}

TEST(H264Probe, FindsLibx264AndCachesIt) {
  const fs::path real = "/usr/bin/ffmpeg";
  if (!fs::exists(real)) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir dir;
  // A wrapper counts the probe runs and hands them to the real FFmpeg.
  const fs::path wrapper =
      write_script(dir / "FFmpeg-Wrapper", "echo \"$*\" >> '" + (dir / "runs").string() +
                                               "'\nexec " + real.string() + " \"$@\"");
  // The wrapper writes all its arguments on one line, so a line is a run. exec then replaces the
  // shell, and the probe sees the real FFmpeg's exit code.
  EXPECT_EQ(h264_encoder(wrapper), "libx264");
  EXPECT_EQ(count_lines(dir / "runs"), 4);  // nvenc, amf, qsv fail on this machine
  const std::string runs = test::read_file(dir / "runs");
  // A probe encodes a single generated picture and discards the result, so it needs neither a
  // screen nor an output file.
  EXPECT_NE(runs.find("-f lavfi -i color=size=640x360:rate=1 -frames:v 1 -an -c:v h264_nvenc -f "
                      "null /dev/null"),
            std::string::npos);
  // Another spelling of the same file (different case, a "." in the path) hits the cache.
  const fs::path same = dir.path() / "." / "ffmpeg-wrapper";
  // Where file names are case-sensitive, no file has this spelling, so the answer can come only
  // from the cache. The unchanged count of 4 below confirms that nothing was run.
  EXPECT_EQ(h264_encoder(same), "libx264");
  EXPECT_EQ(h264_encoder(wrapper), "libx264");
  EXPECT_EQ(count_lines(dir / "runs"), 4);
}

TEST(H264Probe, NoneFoundIsCachedAndAbsentExecutableGivesAbsent) {
  EXPECT_EQ(h264_encoder(std::nullopt), std::nullopt);
  test::TempDir dir;
  const fs::path failing =
      write_script(dir / "ffmpeg-broken", "echo run >> '" + (dir / "runs").string() + "'\nexit 3");
  EXPECT_EQ(h264_encoder(failing), std::nullopt);
  // All four encoders are tried before the answer is "none".
  EXPECT_EQ(count_lines(dir / "runs"), 4);
  // The empty answer is remembered like a found one: a second call adds no runs, so a broken
  // FFmpeg is not probed again.
  EXPECT_EQ(h264_encoder(failing), std::nullopt);
  EXPECT_EQ(count_lines(dir / "runs"), 4);
  // A file that cannot be started at all fails every probe too.
  test::write_file(dir / "not-a-program", "just text");
  EXPECT_EQ(h264_encoder(dir / "not-a-program"), std::nullopt);
}

}  // namespace
}  // namespace tqr::video
