#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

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
    received,   // open `path`, then an information box
    warning,    // the device refused or failed
    waiting,    // no final answer within the wait
    error,      // a control request failed
    cancelled,  // the user stopped waiting
  };
  Kind kind = Kind::waiting;
  std::string text;            // the box's message
  std::filesystem::path path;  // the received file, for `received`
};

// One control request: a JSON request in, the response object out; throws on
// failure. The application passes local_control_request on its configuration.
using ControlRequest = std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)>;

// Asks the first capable connected device for `action` and polls its status
// until it is final, `wait` has passed since the request was made, or `stop` is
// asked (a pause between polls ends at once then). Blocking.
DeviceRequestOutcome run_device_request(const ControlRequest& control, const std::string& action,
                                        std::chrono::milliseconds wait = DEVICE_REQUEST_WAIT,
                                        std::chrono::milliseconds poll = DEVICE_REQUEST_POLL,
                                        std::stop_token stop = {});

// Whether a received file may be opened with the program the system associates
// with it: a ".jpg" or ".wav" file (any letter case) inside `media_folder`, the
// configuration's "device-media" folder, once links and ".." are resolved. The
// path comes from the host's control port; nothing else is ever opened.
bool openable_device_media(const std::filesystem::path& media_folder,
                           const std::filesystem::path& file);

// One device request at a time on a worker thread ("TQRDeviceRequest") whose
// life is bounded by this object's: the destructor cancels the request and
// joins the thread, so no worker outlives what its control request reaches
// (the configuration). Window thread; `done` runs on the worker thread.
class DeviceRequestWorker {
 public:
  DeviceRequestWorker() = default;
  ~DeviceRequestWorker();
  DeviceRequestWorker(const DeviceRequestWorker&) = delete;
  DeviceRequestWorker& operator=(const DeviceRequestWorker&) = delete;

  // False, and nothing started, while a request runs: repeated clicks ask once.
  bool start(ControlRequest control, std::string action,
             std::function<void(DeviceRequestOutcome)> done,
             std::chrono::milliseconds wait = DEVICE_REQUEST_WAIT,
             std::chrono::milliseconds poll = DEVICE_REQUEST_POLL);
  // Asks the running request to end; it reports Kind::cancelled.
  void cancel();
  bool running() const;

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
  std::jthread thread_;
};

}  // namespace tqr::ui
