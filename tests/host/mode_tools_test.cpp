#include "host/mode_tools.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "app/config.h"
#include "protocol/proof.h"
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

// The proof check goes through the host's own answering code and holds it to
// an independent computation, so a host that answers wrongly fails it.
TEST(SelfTestTools, ProofCheckFailsWhenTheHostAnswersWrongly) {
  test::IsolatedUserKey key;
  TempDir dir;
  app::HostConfig config(dir / "this");
  app::HostConfig other(dir / "other");  // another pairing key
  ASSERT_NE(config.pairing_key(), other.pairing_key());
  const ProofAnswer host = protocol::answer_client_proof;
  struct Case {
    const char* name;
    ProofAnswer answer;
    const char* error;  // empty: the check passes
  };
  const Case cases[] = {
      {"the host's own answer", host, ""},
      {"a host with another key",
       [&](const app::HostConfig&, std::string_view nonce, std::string_view proof) {
         return protocol::answer_client_proof(other, nonce, proof);
       },
       "the host refused a correct client proof"},
      {"a corrupted answer",
       [&](const app::HostConfig& c, std::string_view nonce, std::string_view proof) {
         auto answer = host(c, nonce, proof);
         if (answer) (*answer)[10] = (*answer)[10] == 'f' ? 'e' : 'f';
         return answer;
       },
       "the host answered with a server proof that does not match the key"},
      {"the client's proof sent back",
       [&](const app::HostConfig& c, std::string_view nonce, std::string_view proof) {
         auto answer = host(c, nonce, proof);
         if (answer) answer = std::string(proof);
         return answer;
       },
       "the host answered with a server proof that does not match the key"},
      {"any proof accepted",
       [&](const app::HostConfig& c, std::string_view nonce, std::string_view) {
         return std::optional<std::string>(protocol::server_proof(c, nonce));
       },
       "the host accepted a wrong proof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    try {
      check_pairing_answer(config, app::SELF_TEST_NONCE, c.answer);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }

  // The self-test's own check is the host's answer: it passes.
  EXPECT_NO_THROW(self_test_tools().check_proof(config, app::SELF_TEST_NONCE));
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
