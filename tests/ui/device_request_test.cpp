// The device-media request worker: its polling and the outcome it reports.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app/config.h"
#include "host/control_port.h"
#include "host/remote_host.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/user_key.h"
#include "ui/device_actions.h"
#include "ui/host_thread.h"

namespace tqr::ui {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Kind = DeviceRequestOutcome::Kind;

// A stand-in for the host's control port answering with scripted responses
// (no headset exists here to answer for real); the last one repeats.
struct ScriptedControl {
  std::deque<Json> answers;
  std::vector<Json> requests;
  Json operator()(const Json& request) {
    requests.push_back(request);
    Json answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    if (answer.contains("throw")) throw std::runtime_error(answer["throw"].get<std::string>());
    return answer;
  }
};

Json state(const char* s, Json extra = Json::object()) {
  Json j = {{"ok", true}, {"id", "abc"}, {"device", "Quest 3S"}, {"state", s}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

TEST(DeviceRequest, OutcomeFollowsTheFinalState) {
  struct Case {
    const char* what;
    std::vector<Json> answers;
    Kind kind;
    std::string text;
  } cases[] = {
      {"a photo arrives",
       {state("requested"), state("prompted"), state("complete", {{"path", "/m/p.jpg"}})},
       Kind::received,
       "Received camera snapshot from Quest 3S.\n\n/m/p.jpg"},
      {"denied without a message",
       {state("requested"), state("denied", {{"message", ""}})},
       Kind::warning,
       "denied"},
      {"the device's error message",
       {state("error", {{"message", "Camera busy"}})},
       Kind::warning,
       "Camera busy"},
      {"complete without media",
       {state("requested"), state("complete")},
       Kind::waiting,
       "The request is still waiting for a response on the device."},
      {"no answer within the wait",
       {state("requested"), state("capturing")},
       Kind::waiting,
       "The request is still waiting for a response on the device."},
      {"no capable device",
       {Json{{"throw", "no connected device offers this capability"}}},
       Kind::error,
       "no connected device offers this capability"},
      {"a poll fails",
       {state("requested"), Json{{"throw", "timed out"}}},
       Kind::error,
       "timed out"},
  };
  for (const auto& c : cases) {
    ScriptedControl control{{c.answers.begin(), c.answers.end()}, {}};
    const auto outcome = run_device_request(std::ref(control), "camera_snapshot", 300ms, 5ms);
    EXPECT_EQ(outcome.kind, c.kind) << c.what;
    EXPECT_EQ(outcome.text, c.text) << c.what;
    ASSERT_FALSE(control.requests.empty());
    EXPECT_EQ(control.requests[0].dump(),
              R"({"command":"request_device_media","action":"camera_snapshot","duration_ms":5000})")
        << c.what;
    for (std::size_t i = 1; i < control.requests.size(); ++i)
      EXPECT_EQ(control.requests[i].dump(), R"({"command":"device_request_status","id":"abc"})");
  }
}

// A person cancels the wait: the pause between polls ends at once and no
// further poll is made.
TEST(DeviceRequest, ACancelledRequestStopsPollingAtOnce) {
  ScriptedControl control{{state("prompted")}, {}};
  std::stop_source stop;
  stop.request_stop();
  const auto outcome =
      run_device_request(std::ref(control), "camera_snapshot", 60s, 30s, stop.get_token());
  EXPECT_EQ(outcome.kind, Kind::cancelled);
  EXPECT_EQ(control.requests.size(), 1u);
}

// The worker's life is bounded by its owner's: destroyed while its request is
// waiting for the device, it ends the request and its thread before it goes,
// so nothing it reaches (the configuration) is used afterwards.
TEST(DeviceRequest, TheWorkerAsksOnceAndEndsWithItsOwner) {
  std::atomic<int> calls = 0;
  std::atomic<bool> owner_gone = false;
  std::atomic<int> calls_after = 0;
  std::atomic<int> outcomes = 0;
  Kind last = Kind::waiting;
  {
    DeviceRequestWorker worker;
    auto control = [&](const Json&) {
      ++calls;
      if (owner_gone) ++calls_after;
      return state("prompted");
    };
    auto done = [&](DeviceRequestOutcome outcome) {
      last = outcome.kind;
      ++outcomes;
    };
    ASSERT_TRUE(worker.start(control, "camera_snapshot", done, 60s, 20ms));
    // Repeated clicks while it waits start nothing.
    EXPECT_FALSE(worker.start(control, "camera_snapshot", done, 60s, 20ms));
    EXPECT_TRUE(worker.running());
    while (calls < 3) std::this_thread::sleep_for(5ms);
  }
  owner_gone = true;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls_after, 0);
  EXPECT_EQ(outcomes, 1);
  EXPECT_EQ(last, Kind::cancelled);
}

// The path comes from the host's control port: only a picture or a sound in the
// configuration's "device-media" folder is handed to the associated program.
TEST(DeviceRequest, OnlyMediaInTheMediaFolderIsOpened) {
  test::TempDir dir("tqr-media");
  const auto media = dir.path() / "device-media";
  test::write_file(media / "snap.jpg", "x");
  test::write_file(media / "clip.WAV", "x");
  test::write_file(media / "run.exe", "x");
  test::write_file(media / "sub" / "deep.jpg", "x");
  test::write_file(dir.path() / "outside.jpg", "x");
  test::write_file(dir.path() / "device-media-other" / "near.jpg", "x");
  std::filesystem::create_symlink(dir.path() / "outside.jpg", media / "link.jpg");
  struct Case {
    std::filesystem::path file;
    bool opened;
  } cases[] = {
      {media / "snap.jpg", true},
      {media / "clip.WAV", true},
      {media / "sub" / "deep.jpg", true},
      {media / "run.exe", false},
      {media / "missing.jpg", false},
      {media / ".." / "outside.jpg", false},
      {dir.path() / "outside.jpg", false},
      {dir.path() / "device-media-other" / "near.jpg", false},
      {media / "link.jpg", false},  // a link leading out
      {media, false},
      {"snap.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(openable_device_media(media, c.file), c.opened) << c.file;
}

TEST(DeviceRequest, LabelsOfTheActions) {
  EXPECT_EQ(device_action_label("camera_snapshot"), "camera snapshot");
  EXPECT_EQ(device_action_label("microphone_clip"), "5-second microphone clip");
}

TEST(DeviceRequest, ARealHostWithoutADeviceRefusesThroughItsControlPort) {
  test::IsolatedUserKey user_key;
  test::TempDir dir("tqr-device-request");
  app::HostConfig config(dir.path());
  config.port = test::free_port_pair();
  auto remote = std::make_shared<host::RemoteHost>(config);
  HostThread runner(remote, {});
  ASSERT_TRUE(runner.start());
  auto control = [&](const Json& request) { return host::local_control_request(config, request); };
  DeviceRequestOutcome outcome;
  // The control port opens shortly after the thread starts.
  for (int i = 0; i < 100; ++i) {
    outcome = run_device_request(control, "microphone_clip", 1s, 10ms);
    if (outcome.text == "no connected device offers this capability") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(outcome.kind, Kind::error);
  EXPECT_EQ(outcome.text, "no connected device offers this capability");
  runner.stop(true);
  // With the host stopped the control port is closed: the connection failure is reported.
  outcome = run_device_request(control, "microphone_clip", 1s, 10ms);
  EXPECT_EQ(outcome.kind, Kind::error);
  EXPECT_FALSE(outcome.text.empty());
}

}  // namespace
}  // namespace tqr::ui
