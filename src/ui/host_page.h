#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "peers/tailscale.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace tqr::ui {

// What the host runner is doing, as the buttons follow it.
enum class HostState {
  stopped,   // not running (never started, stopped, or ended by an error)
  running,   // the host thread runs
  stopping,  // asked to stop, the thread has not ended yet
};

// "Start host" is offered only when stopped, "Stop" only when running,
// "Restart" unless a stop is under way.
struct HostButtons {
  bool start = false, stop = false, restart = false;
  bool operator==(const HostButtons&) const = default;
};
HostButtons host_buttons(HostState state);

// What the "This computer" page shows when it is built.
struct HostPageView {
  std::string status;
  std::string clients;
  std::string key;
  std::string fingerprint;  // this computer's certificate, as a headset shows it
  peers::DeviceRecord own;  // this computer's Tailscale record
  int port = 0;
  HostState state = HostState::stopped;
  bool tray = false;  // "Hide to tray" only where there is a tray to hide to
};

// The "This computer" page: the host status card (status, client count, the
// host buttons, the device-access buttons) and the identity card (address,
// pairing key with "Rotate key", certificate fingerprint). Built from a view,
// so it needs no host; later changes come through the setters. Window thread.
class HostPage : public QWidget {
 public:
  struct Actions {
    std::function<void()> start, stop, restart, send_file, rotate_key, hide;
    std::function<void(const std::string&)> request;  // "camera_snapshot", "microphone_clip"
  };
  HostPage(const HostPageView& view, Actions actions);

  void set_status(const std::string& text);
  void set_clients(const std::string& text);
  void set_key(const std::string& key);
  void set_state(HostState state);
  // A file being sent to the connected devices (its name) and how far the send
  // has come, once it is known; or none.
  void set_sending(const std::string& file_name, std::optional<int> percent = std::nullopt);

  // The named buttons: "start", "stop", "restart", "send", "camera", "microphone".
  QPushButton* button_named(const std::string& name) const;

 private:
  Actions actions_;
  QLabel* status_ = nullptr;
  QLabel* clients_ = nullptr;
  QLabel* key_ = nullptr;
  QWidget* sending_ = nullptr;
  QLabel* sending_text_ = nullptr;
  QProgressBar* sending_bar_ = nullptr;
  std::map<std::string, QPushButton*> buttons_;
};

}  // namespace tqr::ui
