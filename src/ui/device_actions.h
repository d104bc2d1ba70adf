#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The actions on devices connected to this computer that do not need widgets:
// the device-media request worker and the texts of its outcome.
namespace tqr::ui {

inline constexpr std::int64_t DEVICE_REQUEST_DURATION_MS = 5000;
inline constexpr std::chrono::seconds DEVICE_REQUEST_WAIT{45};
inline constexpr std::chrono::milliseconds DEVICE_REQUEST_POLL{500};

// "camera snapshot" or "5-second microphone clip"; the action itself otherwise.
std::string device_action_label(std::string_view action);

// What the worker reports to the window thread.
struct DeviceRequestOutcome {
  enum class Kind {
    received,  // open `path`, then an information box
    warning,   // the device refused or failed
    waiting,   // no final answer within the wait
    error,     // a control request failed
  };
  Kind kind = Kind::waiting;
  std::string text;            // the box's message
  std::filesystem::path path;  // the received file, for `received`
};

// One control request: a JSON request in, the response object out; throws on
// failure. The application passes local_control_request on its configuration.
using ControlRequest = std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)>;

// Asks the first capable connected device for `action` and polls its status
// until it is final or `wait` has passed since the request was made. Blocking.
DeviceRequestOutcome run_device_request(const ControlRequest& control, const std::string& action,
                                        std::chrono::milliseconds wait = DEVICE_REQUEST_WAIT,
                                        std::chrono::milliseconds poll = DEVICE_REQUEST_POLL);

}  // namespace tqr::ui
