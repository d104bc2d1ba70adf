#pragma once

#include <QPointer>
#include <string>

#include "ui/device_actions.h"
#include "ui/mailbox.h"

class QMessageBox;

namespace tqr::app {
class HostConfig;
}

namespace tqr::ui {

// The camera and microphone requests of the "This computer" page as a person
// sees them: one request at a time, a box "Waiting for approval on the
// headset..." with Cancel while it waits, then the outcome in a box that blocks
// no window, and a received picture or sound opened with its program. Window
// thread.
class DeviceRequests {
 public:
  explicit DeviceRequests(app::HostConfig& config);
  ~DeviceRequests();
  DeviceRequests(const DeviceRequests&) = delete;
  DeviceRequests& operator=(const DeviceRequests&) = delete;

  // "camera_snapshot" or "microphone_clip". While a request waits, shows its
  // box again instead of asking twice.
  void request(const std::string& action);
  // Ends the request waiting now, if any; nothing is reported afterwards.
  void close();
  // The waiting box, while it is up.
  QMessageBox* waiting_box() const;

 private:
  void ended(const DeviceRequestOutcome& outcome);

  app::HostConfig& config_;
  Mailbox mailbox_;
  QPointer<QMessageBox> waiting_box_;
  // Last: its destructor joins the worker before the rest goes.
  DeviceRequestWorker worker_;
};

}  // namespace tqr::ui
