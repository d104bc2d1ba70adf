// The program as a user starts it: the real executable in child processes.
#include <gtest/gtest.h>

#include <thread>

#include "app/identity.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/user_key.h"

namespace tqr::app {
namespace {

using namespace std::chrono_literals;
using platform::run_captured;
using test::read_file;
using test::TempDir;

const std::filesystem::path PROGRAM = TQR_EXECUTABLE;

TEST(Program, OptionsEndWithTheRightStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {{"--version"}, 0, "0.4.28\n", ""},
      {{"--help"}, 0, "--config-dir", ""},
      {{"--bogus"}, 2, "", "--bogus"},
      {{"--config-dir"}, 2, "", "--config-dir"},
  };
  for (const auto& c : cases) {
    const auto result = run_captured(PROGRAM, c.args, 30s);
    EXPECT_EQ(result.exit_code, c.status) << c.args[0];
    EXPECT_NE(result.output.find(c.out), std::string::npos) << c.args[0] << ": " << result.output;
    EXPECT_NE(result.error.find(c.err), std::string::npos) << c.args[0] << ": " << result.error;
  }
}

TEST(Program, AnyStartCreatesTheConfigurationAndKeepsTheIdentity) {
  test::IsolatedUserKey key;
  TempDir dir;
  const auto folder = dir / "nested" / "config";
  const std::vector<std::string> args{"--config-dir", folder.string(), "--self-test"};
  run_captured(PROGRAM, args, 60s);
  ASSERT_TRUE(std::filesystem::exists(folder / "config.json"));
  ASSERT_TRUE(std::filesystem::exists(folder / "host-key.pem"));
  const auto config = read_file(folder / "config.json");
  const auto port = config.find("\"port\"");
  const auto token = config.find("\"control_token\"");
  EXPECT_TRUE(port != std::string::npos && token != std::string::npos && port < token);
  EXPECT_EQ(config.find("-"), std::string::npos) << "the grouped key is stored protected";

  const auto first = pem_certificate_fingerprint(folder / "host-cert.pem");
  run_captured(PROGRAM, args, 60s);
  EXPECT_EQ(pem_certificate_fingerprint(folder / "host-cert.pem"), first);
  std::filesystem::remove(folder / "host-key.pem");
  run_captured(PROGRAM, args, 60s);
  EXPECT_NE(pem_certificate_fingerprint(folder / "host-cert.pem"), first);
}

TEST(Program, UnusableConfigurationEndsWithStatusOne) {
  TempDir dir;
  test::write_file(dir / "config.json", "[1, 2]");
  const auto result =
      run_captured(PROGRAM, {"--config-dir", dir.path().string(), "--headless"}, 30s);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(result.error.empty());
}

TEST(Program, SecondStartOfTheSameUserEndsAtOnce) {
  test::IsolatedUserKey key;
  TempDir dir;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string().c_str());
  std::filesystem::create_directory(dir / "config");
  test::write_file(dir / "config" / "config.json", R"({"port": 0})");
  const std::string config_dir = (dir / "config").string();

  platform::ChildProcess first(PROGRAM, {"--config-dir", config_dir, "--headless"});
  for (int i = 0;
       i < 600 && read_file(dir / "config" / "host.log").find("Listening on") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(read_file(dir / "config" / "host.log").find("Listening on"), std::string::npos);

  for (const auto& extra :
       {std::vector<std::string>{"--headless"}, std::vector<std::string>{"--headless", "--show"}}) {
    std::vector<std::string> args{"--config-dir", config_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto second = run_captured(PROGRAM, args, 30s);
    EXPECT_EQ(second.exit_code, 0) << second.error;
  }
  EXPECT_FALSE(first.wait_for(0ms)) << "the first copy keeps running";
  first.kill();
}

}  // namespace
}  // namespace tqr::app
