/*
 * Sends a camera or microphone request to the local control port from a worker and shows its
 * progress and outcome. The request starts in request(), which puts up the waiting box; the
 * outcome returns through the mailbox to ended(), which takes the box down and reports. Closing
 * the mailbox is what silences a late outcome.
 */
#include "ui/device_requests.h"

#include <spdlog/spdlog.h>

#include <QMessageBox>

#include "app/config.h"
#include "app/text.h"
#include "host/control_port.h"
#include "platform/open_file.h"
#include "ui/widgets.h"

namespace tqr::ui {

DeviceRequests::DeviceRequests(app::HostConfig& config) : config_(config) {}

DeviceRequests::~DeviceRequests() {
  close();
  // The box has no parent and its finished handler uses this object, so it must go first. Deleting
  // null is harmless when no box is up.
  delete waiting_box_.data();
}

QMessageBox* DeviceRequests::waiting_box() const {
  return waiting_box_.data();
}

void DeviceRequests::close() {
  // Closed before the cancel, so the cancelled request's outcome cannot reach ended(); request()
  // also refuses from here on.
  mailbox_.close();
  worker_.cancel();
}

void DeviceRequests::request(const std::string& action) {
  require_window_thread("DeviceRequests::request");
  if (!mailbox_.is_open()) return;
  if (worker_.running()) {
    // One request at a time: a repeated click shows the one that waits.
    if (waiting_box_) {
      waiting_box_->raise();
      waiting_box_->activateWindow();
    }
    return;
  }
  // The worker's callable gets the configuration by pointer, so the configuration must outlive the
  // worker.
  app::HostConfig* config = &config_;
  auto mailbox = mailbox_;
  const bool started = worker_.start(
      [config](const nlohmann::ordered_json& request) {
        return host::local_control_request(*config, request);
      },
      action,
      [this, mailbox](DeviceRequestOutcome outcome) {
        mailbox.post([this, outcome] { ended(outcome); });
      });
  if (!started) return;
  auto* box = new QMessageBox(
      QMessageBox::Information, app_name(),
      qs("Waiting for approval on the headset...\n\nThe " + device_action_label(action) +
         " is taken once the request is accepted there."),
      QMessageBox::Cancel);
  box->setObjectName(QStringLiteral("waiting_for_approval"));
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Cancel, Escape and the window's close button all end in finished, so each cancels the request.
  QObject::connect(box, &QMessageBox::finished, box, [this] { worker_.cancel(); });
  waiting_box_ = box;
  box->show();
}

void DeviceRequests::ended(const DeviceRequestOutcome& outcome) {
  if (waiting_box_) {
    QMessageBox* box = waiting_box_;
    waiting_box_ = nullptr;
    // Without this, closing the box would emit finished and cancel a worker whose request has
    // already ended.
    box->blockSignals(true);
    box->close();
  }
  switch (outcome.kind) {
    case DeviceRequestOutcome::Kind::received: {
      const auto media = config_.root / "device-media";
      if (!openable_device_media(media, outcome.path)) {
        // The path comes from the control port's answer: anything but a
        // picture or a sound in the media folder is not opened.
        spdlog::warn("Not opening {}: not a picture or sound in {}",
                     app::path_to_utf8(outcome.path), app::path_to_utf8(media));
        notice_box(Notice::error,
                   "The received file was not opened: only pictures and sounds in "
                   "the device-media folder are.\n\n" +
                       app::path_to_utf8(outcome.path));
        break;
      }
      // A failed opening is only logged; the notice still follows, because the file did arrive.
      if (!platform::open_with_associated_app(outcome.path))
        spdlog::warn("Could not open {}", app::path_to_utf8(outcome.path));
      notice_box(Notice::information, outcome.text);
      break;
    }
    case DeviceRequestOutcome::Kind::warning:
      notice_box(Notice::warning, outcome.text);
      break;
    case DeviceRequestOutcome::Kind::waiting:
      notice_box(Notice::information, outcome.text);
      break;
    case DeviceRequestOutcome::Kind::error:
      notice_box(Notice::error, outcome.text);
      break;
    case DeviceRequestOutcome::Kind::cancelled:
      break;
  }
}

}  // namespace tqr::ui
