#include "host/mode_tools.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "app/config.h"
#include "support/temp_dir.h"
#include "support/user_key.h"
#include "support/x11/xvfb.h"

namespace tqr::host {
namespace {

using test::TempDir;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome self_test_with(app::HostConfig& config) {
  std::ostringstream out, err;
  const int status = app::self_test(config, self_test_tools(), out, err);
  return {status, out.str(), err.str()};
}

// The real capture, encoder, decoder and host on a 1920-wide screen: the
// stream is scaled to the configured width.
TEST(SelfTestTools, RealCaptureOnXvfbPassesWithinMaxWidth) {
  if (!test::xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
  test::XvfbDisplay x(1920, 1080);
  test::ScopedEnv no_tailscale("PATH", "/nonexistent");
  test::IsolatedUserKey key;
  TempDir dir;
  for (const int max_width : {640, 1920}) {
    SCOPED_TRACE(max_width);
    app::HostConfig config(dir.path());
    config.max_width = max_width;
    const Outcome r = self_test_with(config);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.out, m, std::regex(R"(\nCapture: source=1920x1080, stream=(\d+)x(\d+), (\d+) bytes\n)")))
        << r.out;
    EXPECT_LE(std::stoi(m[1]), max_width);
    EXPECT_GT(std::stoi(m[2]), 0);
    EXPECT_GT(std::stoi(m[3]), 1000);
    EXPECT_NE(r.out.find("\nTailscale DNS: not connected\nTailscale IPs: none\n"),
              std::string::npos);
    EXPECT_TRUE(r.out.ends_with("\nSELF_TEST_PASS\n"));
  }
}

TEST(SelfTestTools, NoDisplayFailsTheCaptureCheck) {
  test::ScopedEnv no_display("DISPLAY", nullptr);
  test::IsolatedUserKey key;
  TempDir dir;
  app::HostConfig config(dir.path());
  const Outcome r = self_test_with(config);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("capture check failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("SELF_TEST_PASS"), std::string::npos);
}

TEST(DiagnosticsTools, ReportFfmpegAndItsEncoderOrTheirAbsence) {
  {
    test::ScopedEnv no_configured("TARVOK_QUEST_FFMPEG", nullptr);
    test::ScopedEnv no_path("PATH", "/nonexistent");
    const auto report = diagnostics_tools().video_tools();
    EXPECT_EQ(report.ffmpeg, "not found");
    EXPECT_EQ(report.encoder, "none");
  }
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  test::ScopedEnv configured("TARVOK_QUEST_FFMPEG", "/usr/bin/ffmpeg");
  const auto report = diagnostics_tools().video_tools();
  EXPECT_EQ(report.ffmpeg, "/usr/bin/ffmpeg");
  EXPECT_EQ(report.encoder, "libx264");
}

}  // namespace
}  // namespace tqr::host
