#include "ui/device_actions.h"

#include <thread>

#include "app/text.h"

namespace tqr::ui {

using Json = nlohmann::ordered_json;

std::string device_action_label(std::string_view action) {
  if (action == "camera_snapshot") return "camera snapshot";
  if (action == "microphone_clip") return "5-second microphone clip";
  return std::string(action);
}

namespace {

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
                                        std::chrono::milliseconds poll) {
  DeviceRequestOutcome outcome;
  try {
    Json result = control(Json{{"command", "request_device_media"},
                               {"action", action},
                               {"duration_ms", DEVICE_REQUEST_DURATION_MS}});
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const std::string id = text_field(result, "id");
    while (std::chrono::steady_clock::now() < deadline) {
      if (final_state(text_field(result, "state"))) break;
      std::this_thread::sleep_for(poll);
      result = control(Json{{"command", "device_request_status"}, {"id", id}});
    }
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

}  // namespace tqr::ui
