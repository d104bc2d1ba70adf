/*
 * Sends one media request to a connected device, follows it by polling and turns the result into
 * an outcome that a window can show. DeviceRequestWorker::start runs run_device_request on a
 * thread of its own, and the callback gets the outcome on that same thread. Cancelling travels
 * through the thread's stop token and cuts short the pause between polls. openable_device_media
 * stands apart: it decides from a file's extension and resolved location whether it may be opened.
 */
#include "ui/device_actions.h"

#include <condition_variable>
#include <thread>

#include "app/text.h"
#include "platform/thread_name.h"

namespace tqr::ui {

using Json = nlohmann::ordered_json;

std::string device_action_label(std::string_view action) {
  if (action == "camera_snapshot") return "camera snapshot";
  if (action == "microphone_clip") return "5-second microphone clip";
  return std::string(action);
}

namespace {

// A missing field and one that is not a string both read as empty, so such a state counts as not
// final and polling goes on.
std::string text_field(const Json& result, const char* name) {
  const auto found = result.find(name);
  return found != result.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool final_state(const std::string& state) {
  return state == "error" || state == "denied" || state == "complete";
}

}  // namespace

DeviceRequestOutcome run_device_request(const ControlRequest& control, const std::string& action,
                                        std::chrono::milliseconds wait,
                                        std::chrono::milliseconds poll, std::stop_token stop) {
  DeviceRequestOutcome outcome;
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  // True when the request was cancelled during the pause.
  auto pause_cancelled = [&] {
    std::unique_lock lock(pause_mutex);
    // The predicate is constantly false, so wait_for returns false after a timeout and after a
    // stop alike; the token only wakes it early, and stop_requested() tells the two apart.
    return pause.wait_for(lock, stop, poll, [] { return false; }) || stop.stop_requested();
  };
  try {
    Json result = control(Json{{"command", "request_device_media"},
                               {"action", action},
                               {"duration_ms", DEVICE_REQUEST_DURATION_MS}});
    // Counted from the first answer, on a clock that changes of the system time don't move. The
    // default 45 s wait and 500 ms poll allow about 90 status requests at most.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const std::string id = text_field(result, "id");
    while (std::chrono::steady_clock::now() < deadline) {
      // Tested before the pause, so a first answer that is already final costs no delay.
      if (final_state(text_field(result, "state"))) break;
      if (pause_cancelled()) {
        outcome.kind = DeviceRequestOutcome::Kind::cancelled;
        outcome.text = "Stopped waiting for the device.";
        return outcome;
      }
      result = control(Json{{"command", "device_request_status"}, {"id", id}});
    }
    // Read after the loop, so a final state brought by the last poll counts even if the deadline
    // passed meanwhile.
    const std::string state = text_field(result, "state");
    const std::string path = text_field(result, "path");
    if (state == "complete" && !path.empty()) {
      outcome.kind = DeviceRequestOutcome::Kind::received;
      outcome.path = app::path_from_utf8(path);
      outcome.text = "Received " + device_action_label(action) + " from " +
                     text_field(result, "device") + ".\n\n" + path;
    } else if (state == "error" || state == "denied") {
      outcome.kind = DeviceRequestOutcome::Kind::warning;
      const std::string message = text_field(result, "message");
      outcome.text = message.empty() ? state : message;
    } else {
      outcome.kind = DeviceRequestOutcome::Kind::waiting;
      outcome.text = "The request is still waiting for a response on the device.";
    }
  } catch (const std::exception& failure) {
    outcome.kind = DeviceRequestOutcome::Kind::error;
    outcome.text = failure.what();
  }
  return outcome;
}

bool openable_device_media(const std::filesystem::path& media_folder,
                           const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  const std::string extension = app::lower_case(app::path_to_utf8(file.extension()));
  if (extension != ".jpg" && extension != ".wav") return false;
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(media_folder, error);
  if (error) return false;
  const fs::path target = fs::canonical(file, error);  // the file must exist
  if (error || !fs::is_regular_file(target, error)) return false;
  // Inside: the folder's parts are a prefix of the file's, and more follow.
  auto f = folder.begin();
  auto t = target.begin();
  // Comparing whole parts rather than text keeps a sibling out: for the folder /a/media, the file
  // /a/media-old/x.jpg fails at "media" against "media-old".
  for (; f != folder.end(); ++f, ++t) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (t == target.end() || *f != *t) return false;
  }
  return t != target.end();
}

DeviceRequestWorker::~DeviceRequestWorker() {
  // Stopping first keeps the join short: a pause ends at once, though a control call already under
  // way must still return.
  cancel();
  if (thread_.joinable()) thread_.join();
}

bool DeviceRequestWorker::start(ControlRequest control, std::string action,
                                std::function<void(DeviceRequestOutcome)> done,
                                std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
  {
    std::lock_guard lock(mutex_);
    if (running_) return false;
    running_ = true;
  }
  // The previous worker has reported and is at most returning.
  if (thread_.joinable()) thread_.join();
  thread_ = std::jthread([this, control = std::move(control), action = std::move(action),
                          done = std::move(done), wait, poll](std::stop_token stop) {
    platform::set_current_thread_name("TQRDeviceRequest");
    const auto outcome = run_device_request(control, action, wait, poll, stop);
    {
      // Cleared before the callback, so whatever it sets off on the window thread can start the
      // next request. The lock is released first because the callback may ask running(), which
      // takes the same mutex.
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    if (done) done(outcome);
  });
  return true;
}

void DeviceRequestWorker::cancel() {
  thread_.request_stop();
}

bool DeviceRequestWorker::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace tqr::ui
