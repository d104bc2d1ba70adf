#include "app/self_test.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/config.h"
#include "app/pairing_key.h"
#include "app/text.h"
#include "support/lines.h"
#include "support/temp_dir.h"
#include "support/user_key.h"

namespace tqr::app {
namespace {

using test::TempDir;

// Stand-ins for the capture, the decoder, Tailscale and the host: the sequence
// and its checks are what is tested here; the real pieces run in the host tests
// and in the program tests under Xvfb.
SelfTestTools working_tools() {
  SelfTestTools tools;
  tools.tailscale_identity = [] {
    return std::pair<std::string, std::vector<std::string>>{};  // Tailscale is missing
  };
  tools.check_proof = [](HostConfig&, std::string_view nonce) {
    EXPECT_EQ(nonce, "self-test-nonce");
  };
  tools.capture_jpeg = [](int, int) {
    SelfTestCapture c;
    c.jpeg.assign(5000, 0x11);
    c.jpeg[0] = 0xFF;
    c.jpeg[1] = 0xD8;
    c.jpeg[4998] = 0xFF;
    c.jpeg[4999] = 0xD9;
    c.source_width = 1920;
    c.source_height = 1080;
    return c;
  };
  tools.jpeg_size = [](std::span<const std::uint8_t>) { return std::pair<int, int>(640, 360); };
  return tools;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(HostConfig& config, const SelfTestTools& tools) {
  std::ostringstream out, err;
  const int status = self_test(config, tools, out, err);
  return {status, out.str(), err.str()};
}

using test::lines_of;

class SelfTest : public ::testing::Test {
 protected:
  test::IsolatedUserKey key;
  TempDir dir;
  HostConfig config{dir.path()};
};

TEST_F(SelfTest, PassPrintsTheTenLinesAndNeverTheKey) {
  config.max_width = 640;
  const Outcome r = run(config, working_tools());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[0], "Host version: 0.4.28");
  EXPECT_EQ(lines[1], "Config: " + path_to_utf8(dir / "config.json"));
  EXPECT_EQ(lines[2], "Certificate: " + path_to_utf8(dir / "host-cert.pem"));
  EXPECT_EQ(lines[3], "Fingerprint: " + config.certificate_fingerprint());
  EXPECT_EQ(lines[4], "Pairing key length: " +
                          std::to_string(normalize_pairing_key(config.pairing_key()).size()));
  EXPECT_EQ(lines[5].rfind("Addresses: ", 0), 0u);
  EXPECT_EQ(lines[6], "Tailscale DNS: not connected");
  EXPECT_EQ(lines[7], "Tailscale IPs: none");
  EXPECT_EQ(lines[8], "Capture: source=1920x1080, stream=640x360, 5000 bytes");
  EXPECT_EQ(lines[9], "SELF_TEST_PASS");
  const std::string normalized = normalize_pairing_key(config.pairing_key());
  EXPECT_EQ(r.out.find(normalized), std::string::npos);
  EXPECT_EQ(r.out.find(config.pairing_key()), std::string::npos);
}

TEST_F(SelfTest, TailscaleIdentityIsShownWhenConnected) {
  auto tools = working_tools();
  tools.tailscale_identity = [] {
    return std::pair<std::string, std::vector<std::string>>{"desk.tail1234.ts.net",
                                                            {"100.64.0.7", "100.64.0.8"}};
  };
  const auto lines = lines_of(run(config, tools).out);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[6], "Tailscale DNS: desk.tail1234.ts.net");
  EXPECT_EQ(lines[7], "Tailscale IPs: 100.64.0.7, 100.64.0.8");
}

TEST_F(SelfTest, FirstFailedCheckIsNamedAndEndsWithStatusOne) {
  struct Case {
    std::string name;
    std::function<void(SelfTestTools&)> change;
    std::string check;
    std::size_t lines_before;  // printed before the failure
  } cases[] = {
      {"proof answered wrongly",
       [](SelfTestTools& t) {
         t.check_proof = [](HostConfig&, std::string_view) {
           throw std::runtime_error("the host accepted a wrong proof");
         };
       },
       "proof", 8},
      {"capture error",
       [](SelfTestTools& t) {
         t.capture_jpeg = [](int, int) -> SelfTestCapture {
           throw std::runtime_error("no display");
         };
       },
       "capture", 8},
      {"not a JPEG",
       [](SelfTestTools& t) {
         t.capture_jpeg = [](int, int) {
           return SelfTestCapture{std::vector<std::uint8_t>(5000, 1), 10, 10};
         };
       },
       "capture", 8},
      {"tiny JPEG",
       [](SelfTestTools& t) {
         t.capture_jpeg = [](int, int) {
           return SelfTestCapture{{0xFF, 0xD8, 0, 0, 0xFF, 0xD9}, 10, 10};
         };
       },
       "capture", 8},
      {"no source size",
       [](SelfTestTools& t) {
         auto good = t.capture_jpeg;
         t.capture_jpeg = [good](int w, int q) {
           auto c = good(w, q);
           c.source_width = 0;
           return c;
         };
       },
       "capture", 8},
      {"undecodable",
       [](SelfTestTools& t) {
         t.jpeg_size = [](std::span<const std::uint8_t>) -> std::pair<int, int> {
           throw std::runtime_error("the JPEG could not be decoded");
         };
       },
       "decode", 8},
      {"wider than max_width",
       [](SelfTestTools& t) {
         t.jpeg_size = [](std::span<const std::uint8_t>) {
           return std::pair<int, int>(1921, 1080);
         };
       },
       "decode", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tools = working_tools();
    c.change(tools);
    const Outcome r = run(config, tools);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("SELF_TEST_PASS"), std::string::npos);
    EXPECT_EQ(lines_of(r.out).size(), c.lines_before) << r.out;
    EXPECT_NE(r.err.find(c.check + " check failed"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tqr::app
