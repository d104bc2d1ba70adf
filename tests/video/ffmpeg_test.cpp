#include "video/ffmpeg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tqr::video {
namespace {

namespace fs = std::filesystem;

// A shell script standing in for FFmpeg; `body` runs with the arguments in "$@".
fs::path write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
  return path;
}

int count_lines(const fs::path& path) {
  const std::string text = test::read_file(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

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
    EXPECT_EQ(h264_bitrate(c.width), c.rate);
    EXPECT_EQ(h264_bitrate_ladder(c.width), c.ladder);
  }
}

TEST(H264Command, EveryEncoderInOrder) {
  const std::vector<std::string> head{"C:\\ffmpeg\\ffmpeg.exe",
                                      "-hide_banner",
                                      "-loglevel",
                                      "warning",
                                      "-f",
                                      "gdigrab",
                                      "-draw_mouse",
                                      "1",
                                      "-framerate",
                                      "30",
                                      "-i",
                                      "desktop",
                                      "-an",
                                      "-vf",
                                      "scale=1920:-2:flags=fast_bilinear,format=nv12",
                                      "-c:v"};
  struct Case {
    std::string encoder;
    std::vector<std::string> tuning;
  } cases[] = {
      {"h264_nvenc", {"-preset", "p1", "-tune", "ll", "-rc", "cbr", "-forced-idr", "1"}},
      {"h264_amf", {"-usage", "lowlatency", "-quality", "speed", "-rc", "cbr"}},
      {"h264_qsv", {"-preset", "veryfast", "-look_ahead", "0"}},
      {"libx264",
       {"-preset", "ultrafast", "-tune", "zerolatency", "-x264-params",
        "keyint=30:min-keyint=30:scenecut=0:bframes=0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected = head;
    expected.push_back(c.encoder);
    expected.insert(expected.end(), c.tuning.begin(), c.tuning.end());
    for (const char* a :
         {"-b:v", "6000000", "-maxrate", "6000000", "-bufsize", "600000", "-g", "30", "-bf", "0",
          "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", "pipe:1"})
      expected.push_back(a);
    EXPECT_EQ(
        build_h264_command("C:\\ffmpeg\\ffmpeg.exe", c.encoder, 1920, 6'000'000, gdigrab_input()),
        expected);
  }
}

TEST(H264Command, X11GrabAndLowerRungs) {
  const auto command = build_h264_command("/usr/bin/ffmpeg", "libx264", 1364, 2'666'666,
                                          x11grab_input(":7", 1365, 768));
  const std::vector<std::string> grab{"-f",
                                      "x11grab",
                                      "-draw_mouse",
                                      "1",
                                      "-framerate",
                                      "30",
                                      "-video_size",
                                      "1365x768",
                                      "-i",
                                      ":7",
                                      "-an",
                                      "-vf",
                                      "scale=1364:-2:flags=fast_bilinear,format=nv12"};
  ASSERT_GT(command.size(), 4 + grab.size());
  EXPECT_EQ(std::vector<std::string>(command.begin() + 4, command.begin() + 4 + grab.size()), grab);
  const auto bufsize = std::find(command.begin(), command.end(), "-bufsize");
  ASSERT_NE(bufsize, command.end());
  EXPECT_EQ(*(bufsize + 1), "500000");
  EXPECT_EQ(*(bufsize - 1), "2666666");
}

TEST(FfmpegPath, EnvironmentVariableTrimmedOrSkipped) {
  test::TempDir dir;
  const fs::path exe = write_script(dir / "my ffmpeg", "exit 0");
  {
    test::ScopedEnv env("TARVOK_QUEST_FFMPEG", ("  " + exe.string() + " \t").c_str());
    EXPECT_EQ(ffmpeg_path(), exe);
  }
  {
    // Not an existing file: the next candidates; with an empty search path none is left.
    test::ScopedEnv env("TARVOK_QUEST_FFMPEG", (dir / "missing").string().c_str());
    test::ScopedEnv path("PATH", dir.path().string().c_str());
    EXPECT_EQ(ffmpeg_path(), std::nullopt);
  }
  {
    // A folder is not a regular file either; the search path finds "ffmpeg".
    const fs::path on_path = write_script(dir / "bin" / "ffmpeg", "exit 0");
    test::ScopedEnv env("TARVOK_QUEST_FFMPEG", dir.path().string().c_str());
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
  EXPECT_EQ(h264_encoder(wrapper), "libx264");
  EXPECT_EQ(count_lines(dir / "runs"), 4);  // nvenc, amf, qsv fail on this machine
  const std::string runs = test::read_file(dir / "runs");
  EXPECT_NE(runs.find("-f lavfi -i color=size=640x360:rate=1 -frames:v 1 -an -c:v h264_nvenc -f "
                      "null /dev/null"),
            std::string::npos);
  // Another spelling of the same file (different case, a "." in the path) hits the cache.
  const fs::path same = dir.path() / "." / "ffmpeg-wrapper";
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
  EXPECT_EQ(count_lines(dir / "runs"), 4);
  EXPECT_EQ(h264_encoder(failing), std::nullopt);
  EXPECT_EQ(count_lines(dir / "runs"), 4);
  // A file that cannot be started at all fails every probe too.
  test::write_file(dir / "not-a-program", "just text");
  EXPECT_EQ(h264_encoder(dir / "not-a-program"), std::nullopt);
}

}  // namespace
}  // namespace tqr::video
