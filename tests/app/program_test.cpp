// The program as a user starts it: the real executable in child processes.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "app/config.h"
#include "app/identity.h"
#include "platform/process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/user_key.h"
#include "support/x11/xvfb.h"

namespace tqr::app {
namespace {

using namespace std::chrono_literals;
using platform::run_captured;
using test::read_file;
using test::TempDir;

const std::filesystem::path PROGRAM = TQR_EXECUTABLE;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The program started on a pseudo-terminal, as from a console window: its
// standard streams are the terminal. Reads what it prints until `until`
// appears (or a minute passes), then presses Ctrl+C and reads to the end.
struct TerminalRun {
  std::string output;
  int exit_code = -1;
};
TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& until) {
  std::vector<std::string> argv_text{PROGRAM.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  TerminalRun run;
  if (pid < 0) return run;
  // Reads what is there within `timeout_ms`; false once the terminal is closed
  // (EIO when the program and its children have gone).
  auto read_some = [&](int timeout_ms) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) return false;
    run.output.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (run.output.find(until) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && read_some(100)) {
  }
  ::kill(pid, SIGINT);  // Ctrl+C
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && read_some(100)) {
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(terminal);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return run;
}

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

// A configured port the host cannot listen on ends the start with status 1 and
// a message naming the port, instead of a host listening where nobody looks.
TEST(Program, HeadlessStartOnAPortOutsideTheRangeEndsWithStatusOne) {
  test::IsolatedUserKey key;
  for (const int port : {70000, 65535, 0, -1}) {
    TempDir dir;
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string().c_str());
    test::write_file(dir / "config.json", "{\"port\": " + std::to_string(port) + "}");
    const auto result =
        run_captured(PROGRAM, {"--config-dir", dir.path().string(), "--headless"}, 20s);
    EXPECT_EQ(result.exit_code, 1) << port;
    EXPECT_NE(result.error.find("port " + std::to_string(port) + " "), std::string::npos)
        << port << ": " << result.error;
  }
}

TEST(Program, SecondStartOfTheSameUserEndsAtOnce) {
  test::IsolatedUserKey key;
  TempDir dir;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string().c_str());
  std::filesystem::create_directory(dir / "config");
  test::write_file(dir / "config" / "config.json",
                   "{\"port\": " + std::to_string(test::free_port_pair()) + "}");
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

// A headless host started from a console shows once what a headset needs to
// pair, the key included; started with its output going elsewhere (a service,
// a redirect) it shows nothing, and the log never holds those details.
TEST(Program, HeadlessStartOnAConsoleShowsThePairingDetailsOnce) {
  test::IsolatedUserKey key;
  TempDir dir;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string().c_str());
  const auto folder = dir / "config";
  std::filesystem::create_directory(folder);
  const int port = test::free_port_pair();
  test::write_file(folder / "config.json", "{\"port\": " + std::to_string(port) + "}");
  std::string pairing_key;
  std::string fingerprint;
  {
    HostConfig config(folder);
    pairing_key = config.pairing_key();
    fingerprint = config.certificate_fingerprint();
  }
  const std::vector<std::string> args{"--config-dir", folder.string(), "--headless"};
  const std::string key_line = "Pairing key: " + pairing_key;

  for (const bool on_terminal : {true, false}) {
    SCOPED_TRACE(on_terminal ? "on a terminal" : "output to a pipe");
    std::filesystem::remove(folder / "host.log");
    std::string output;
    if (on_terminal) {
      const auto run = run_on_terminal(args, key_line);
      EXPECT_EQ(run.exit_code, 0) << run.output;
      output = run.output;
      EXPECT_EQ(occurrences(output, key_line), 1u) << output;
      EXPECT_EQ(occurrences(output, "Fingerprint: " + fingerprint), 1u) << output;
      EXPECT_NE(output.find("Addresses: "), std::string::npos) << output;
      EXPECT_NE(output.find("Port: " + std::to_string(port) + "\r\n"), std::string::npos) << output;
    } else {
      platform::ChildProcess child(PROGRAM, args, {false, true, false});
      for (int i = 0;
           i < 600 && read_file(folder / "host.log").find("Listening on") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
      ASSERT_NE(read_file(folder / "host.log").find("Listening on"), std::string::npos);
      child.terminate();
      char buffer[4096];
      for (std::size_t n; (n = child.read_output(buffer, sizeof buffer)) > 0;)
        output.append(buffer, n);
      EXPECT_EQ(child.wait_for(30s), 0);
      EXPECT_EQ(output.find("Pairing key"), std::string::npos) << output;
    }
    const std::string log = read_file(folder / "host.log");
    EXPECT_NE(log.find("Listening on"), std::string::npos) << log;
    EXPECT_EQ(log.find(pairing_key), std::string::npos) << log;
    EXPECT_EQ(log.find("Pairing key"), std::string::npos) << log;
  }
}

// Secrets that cannot be read back (here: another XDG_DATA_HOME, so another
// per-user key) are renewed, the file that held them is kept as
// "config.json.damaged", and the log says so once it exists.
TEST(Program, RenewedSecretsAreLoggedAndThePreviousFileKept) {
  TempDir dir;
  const auto folder = dir / "config";
  {
    test::IsolatedUserKey first_key;
    HostConfig config(folder);
  }
  const std::string before = read_file(folder / "config.json");
  test::IsolatedUserKey other_key;
  test::ScopedEnv no_display("DISPLAY", nullptr);
  run_captured(PROGRAM, {"--config-dir", folder.string(), "--self-test"}, 60s);
  EXPECT_EQ(read_file(folder / "config.json.damaged"), before);
  EXPECT_NE(read_file(folder / "config.json"), before);
  const std::string log = read_file(folder / "host.log");
  EXPECT_EQ(occurrences(log,
                        " WARNING The pairing key was renewed because the stored one could "
                        "not be read back ("),
            1u)
      << log;
  EXPECT_EQ(occurrences(log, " WARNING The control token was renewed because"), 1u) << log;
  EXPECT_NE(log.find("config.json.damaged"), std::string::npos) << log;
}

TEST(Program, SelfTestOnADisplayPrintsItsLinesAndPasses) {
  if (!test::xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
  test::XvfbDisplay x(1280, 720);
  test::IsolatedUserKey key;
  TempDir dir;
  const auto result =
      run_captured(PROGRAM, {"--config-dir", dir.path().string(), "--self-test"}, 60s);
  EXPECT_EQ(result.exit_code, 0) << result.error;
  const char* starts[] = {"Host version: 0.4.28",
                          "Config: ",
                          "Certificate: ",
                          "Fingerprint: ",
                          "Pairing key length: ",
                          "Addresses: ",
                          "Tailscale DNS: ",
                          "Tailscale IPs: ",
                          "Capture: source=1280x720, stream=1280x720, ",
                          "SELF_TEST_PASS"};
  std::istringstream out(result.output);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), std::size(starts)) << result.output;
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
}

TEST(Program, DiagnosticsWritesAnArchiveThatUnzipLists) {
  test::IsolatedUserKey key;
  TempDir dir;
  test::ScopedEnv tmp("TMPDIR", dir.path().string().c_str());
  test::ScopedEnv program_data("ProgramData", (dir / "machine").string().c_str());
  std::filesystem::create_directories(dir / "machine" / "TarvokQuestRemote");
  test::write_file(dir / "machine" / "TarvokQuestRemote" / "secure-service.log", "service\n");
  const auto config = dir / "Config";
  const auto result =
      run_captured(PROGRAM, {"--config-dir", config.string(), "--diagnostics"}, 120s);
  ASSERT_EQ(result.exit_code, 0) << result.error;
  ASSERT_EQ(result.output.rfind("DIAGNOSTICS: ", 0), 0u) << result.output;
  std::string path = result.output.substr(std::string("DIAGNOSTICS: ").size());
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path());
  EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("TarvokRemote-diagnostics-", 0),
            0u);

  const auto listing = run_captured("unzip", {"-lv", path}, 30s);
  ASSERT_EQ(listing.exit_code, 0) << listing.error;
  // The start-up log of this very run is in the archive, after the summary.
  const auto summary = listing.output.find("summary.txt");
  const auto host_log = listing.output.find("Config/host.log");
  const auto service_log = listing.output.find("TarvokQuestRemote/secure-service.log");
  ASSERT_NE(summary, std::string::npos) << listing.output;
  ASSERT_NE(host_log, std::string::npos) << listing.output;
  ASSERT_NE(service_log, std::string::npos) << listing.output;
  EXPECT_LT(summary, host_log);
  EXPECT_LT(host_log, service_log);
  EXPECT_EQ(listing.output.find("Stored"), std::string::npos) << "every entry is deflated";
  EXPECT_EQ(listing.output.find("config.json"), std::string::npos);
}

TEST(Program, DiagnosticsToAnUnwritableFolderEndsWithStatusOne) {
  TempDir dir;
  test::ScopedEnv tmp("TMPDIR", (dir / "missing").string().c_str());
  const auto result =
      run_captured(PROGRAM, {"--config-dir", (dir / "Config").string(), "--diagnostics"}, 120s);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.error.find("diagnostics"), std::string::npos) << result.error;
}

}  // namespace
}  // namespace tqr::app
