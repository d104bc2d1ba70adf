// Windows-only: the program a Windows owner runs, started as a child process
// under Wine (which gets a private Xvfb display from scripts/wine-run.sh). A
// headless host serves the test headset client over loopback TLS: frames of a
// window this test draws (GDI capture, TurboJPEG), pointer and buttons through
// SendInput, the Windows clipboard both ways and a file saved under the
// profile's Downloads folder.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <windows.h>

#include <sstream>
#include <thread>

#include "app/config.h"
#include "host/transfer_helpers.h"
#include "platform/clipboard.h"
#include "platform/process.h"
#include "platform/win32/solid_window.h"
#include "protocol/messages.h"
#include "support/free_port.h"
#include "support/jpeg_picture.h"
#include "support/temp_dir.h"
#include "support/test_client.h"

namespace tqr::app {
namespace {

using namespace std::chrono_literals;
using platform::run_captured;
using test::Json;
using test::read_file;
using test::TempDir;

const std::filesystem::path PROGRAM = TQR_EXECUTABLE;

TEST(WindowsProgram, VersionIsPrinted) {
  const auto version = run_captured(PROGRAM, {"--version"}, 60s);
  EXPECT_EQ(version.exit_code, 0) << version.error;
  EXPECT_EQ(version.output.rfind("0.4.28", 0), 0u) << version.output;
}

// Passes when this executable runs on its own under Wine (scripts/wine-run.sh
// windows_program_test.exe --gtest_also_run_disabled_tests), but started by
// CTest in the shared Wine session the self-test child has not ended within
// two minutes; disabled until that is understood.
TEST(WindowsProgram, DISABLED_SelfTestPassesWithGdiCapture) {
  TempDir dir;
  const auto self_test =
      run_captured(PROGRAM, {"--config-dir", (dir / "config").string(), "--self-test"}, 120s);
  EXPECT_EQ(self_test.exit_code, 0) << self_test.output << self_test.error;
  const std::string size = std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "x" +
                           std::to_string(GetSystemMetrics(SM_CYSCREEN));
  EXPECT_NE(self_test.output.find("Capture: source=" + size), std::string::npos)
      << self_test.output;
  EXPECT_NE(self_test.output.find("SELF_TEST_PASS"), std::string::npos) << self_test.output;
}

// The headless host in a child process, with a configuration folder and a user
// profile (USERPROFILE, so Downloads) of the test's own.
class WindowsHeadlessHost : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_port_pair();
    test::write_file(dir_ / "config" / "config.json", "{\"port\": " + std::to_string(port_) + "}");
    pairing_key_ = HostConfig(dir_ / "config").pairing_key();
    host_.emplace(
        PROGRAM, std::vector<std::string>{"--config-dir", (dir_ / "config").string(), "--headless"},
        platform::ChildStreams{false, false, false});
    for (int i = 0; i < 1200 && !listening(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(listening()) << read_file(dir_ / "config" / "host.log");
  }
  void TearDown() override {
    if (host_) host_->kill();
  }
  bool listening() const {
    return read_file(dir_ / "config" / "host.log").find("Listening on") != std::string::npos;
  }
  std::unique_ptr<test::TestClient> authenticated() {
    auto client =
        std::make_unique<test::TestClient>("127.0.0.1", static_cast<std::uint16_t>(port_), 20s);
    test::AuthOptions options;
    options.pairing_key = pairing_key_;
    const Json ok = client->authenticate(options);
    EXPECT_EQ(ok["type"], "auth_ok") << ok.dump();
    return client;
  }

  TempDir dir_;
  TempDir profile_{"tqr-profile"};
  test::ScopedEnv profile_env_{"USERPROFILE", profile_.path()};
  int port_ = 0;
  std::string pairing_key_;
  std::optional<platform::ChildProcess> host_;
};

TEST_F(WindowsHeadlessHost, FramesShowAWindowOfTheDesktop) {
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  test::SolidWindow red(0, 0, width / 2, height, RGB(220, 30, 30));
  auto client = authenticated();
  EXPECT_EQ(client->hello()["width"], width);
  EXPECT_EQ(client->hello()["height"], height);
  // The first frames may predate the window reaching the X server.
  bool seen = false;
  test::JpegPicture picture;
  for (int i = 0; i < 30 && !seen; ++i) {
    test::SolidWindow::pump();
    const auto frame = client->read_message_of(protocol::MSG_FRAME);
    ASSERT_TRUE(frame);
    ASSERT_GE(frame->payload.size(), 4u);
    EXPECT_EQ(frame->payload[0], 0xFF);
    EXPECT_EQ(frame->payload[1], 0xD8);
    picture = test::decode_jpeg_picture(frame->payload);
    ASSERT_EQ(picture.width, width);
    ASSERT_EQ(picture.height, height);
    seen = test::close_to(picture.at(width / 4, height / 2), {220, 30, 30});
  }
  EXPECT_TRUE(seen) << "the window's red never showed in a frame";
  EXPECT_FALSE(test::close_to(picture.at(width * 3 / 4, height / 2), {220, 30, 30}))
      << "the right half has no window";
}

TEST_F(WindowsHeadlessHost, PointerAndButtonsReachTheDesktop) {
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  auto client = authenticated();
  client->send_message(protocol::MSG_INPUT, std::string(R"({"event":"pointer","x":0.25,"y":0.5})"));
  POINT at{};
  for (int i = 0; i < 200; ++i) {
    GetCursorPos(&at);
    if (at.x == width / 4 && at.y == height / 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(at.x, width / 4);
  EXPECT_EQ(at.y, height / 2);

  auto right_button_down = [] { return (GetAsyncKeyState(VK_RBUTTON) & 0x8000) != 0; };
  auto wait_for_button = [&](bool down) {
    for (int i = 0; i < 200 && right_button_down() != down; ++i) std::this_thread::sleep_for(20ms);
    return right_button_down() == down;
  };
  client->send_message(protocol::MSG_INPUT,
                       std::string(R"({"event":"button","button":"right","down":true})"));
  EXPECT_TRUE(wait_for_button(true));
  client->send_message(protocol::MSG_INPUT,
                       std::string(R"({"event":"button","button":"right","down":false})"));
  EXPECT_TRUE(wait_for_button(false));
}

TEST_F(WindowsHeadlessHost, ClipboardTextTravelsBothWays) {
  const auto clipboard = platform::SystemClipboard::create();
  auto client = authenticated();

  client->send_message(protocol::MSG_CLIPBOARD, std::string(R"({"text":"from the headset"})"));
  std::optional<std::string> text;
  for (int i = 0; i < 250 && text != "from the headset"; ++i) {
    std::this_thread::sleep_for(20ms);
    text = clipboard->get_text();
  }
  EXPECT_EQ(text, "from the headset");

  ASSERT_TRUE(clipboard->set_text("copied on the host"));
  client->set_receive_timeout(1s);
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received.empty() && std::chrono::steady_clock::now() < deadline) {
    const auto message = client->read_message();
    if (message && message->type == protocol::MSG_CLIPBOARD) received = message->text();
  }
  EXPECT_NE(received.find("copied on the host"), std::string::npos) << received;
}

TEST_F(WindowsHeadlessHost, FileIsSavedUnderTheProfilesDownloads) {
  auto client = authenticated();
  const std::string content = test::pattern_bytes(700000);
  const std::string id = test::send_file_from_client(*client, "notes from quest.bin", content);
  std::string state;
  while (state != "complete") {
    const auto status = client->read_message_of(protocol::MSG_FILE_STATUS);
    ASSERT_TRUE(status) << "no file status";
    const Json reply = Json::parse(status->text());
    EXPECT_EQ(reply["id"], id);
    state = reply.value("state", "");
    ASSERT_TRUE(state == "accepted" || state == "complete") << reply.dump();
  }
  const auto saved =
      profile_.path() / "Downloads" / "Tarvok Remote Incoming" / "notes from quest.bin";
  EXPECT_EQ(read_file(saved), content);
}

}  // namespace
}  // namespace tqr::app
