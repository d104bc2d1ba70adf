#include "ui/host_control.h"

#include <spdlog/spdlog.h>

#include <QFileDialog>
#include <QFileInfo>
#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "app/access_record.h"
#include "app/config.h"
#include "app/text.h"
#include "host/client_record.h"
#include "host/remote_host.h"
#include "ui/host_thread.h"
#include "ui/tray_text.h"
#include "ui/widgets.h"

namespace tqr::ui {

namespace {

constexpr int RESTART_DELAY_MS = 200;
// How long a stop may take before the log says so; the page keeps saying
// "Stopping..." until the host thread has ended.
constexpr int STOP_WARNING_MS = 8000;

std::string client_key(const HostClient& client) {
  return client.address + ":" + std::to_string(client.port);
}

}  // namespace

struct HostControl::Live {
  mutable std::mutex mutex;
  std::string status = "Starting";
  std::size_t clients = 0;
};

HostControl::HostControl(app::HostConfig& config, std::function<void(Change)> changed)
    : changed_(std::move(changed)), live_(std::make_shared<Live>()) {
  // The host's callbacks hold the mailbox and the live status, not this
  // object: a host thread that outlives it only posts into a closed mailbox.
  auto mailbox = mailbox_;
  auto live = live_;
  auto host_of = std::make_shared<host::RemoteHost*>(nullptr);
  auto status = [this, mailbox, live](const std::string& text) {
    {
      std::lock_guard lock(live->mutex);
      live->status = text;
    }
    mailbox.post([this, text] { status_changed(text); });
  };
  // Called on the host's loop thread after every add and remove: the list is
  // read there, where the registry lives.
  auto clients = [this, mailbox, live, host_of](std::size_t count) {
    {
      std::lock_guard lock(live->mutex);
      live->clients = count;
    }
    std::vector<HostClient> list;
    if (*host_of)
      for (const auto& record : (*host_of)->client_snapshot())
        list.push_back({record->peer.address, record->peer.port, record->device});
    mailbox.post([this, count, list] { clients_changed(count, list); });
  };
  auto remote = std::make_shared<host::RemoteHost>(config, status, clients);
  *host_of = remote.get();
  thread_ = std::make_unique<HostThread>(
      std::move(remote), status, [this, mailbox] { mailbox.post([this] { host_ended(); }); });
}

HostControl::~HostControl() {
  shut_down();
}

void HostControl::set_status(const std::string& text) {
  {
    std::lock_guard lock(live_->mutex);
    live_->status = text;
  }
  mailbox_.post([this, text] { status_changed(text); });
}

void HostControl::set_clients(std::size_t count) {
  {
    std::lock_guard lock(live_->mutex);
    live_->clients = count;
  }
  mailbox_.post([this, count] {
    const auto clients = clients_;
    clients_changed(count, clients);
  });
}

std::string HostControl::tray_status() const {
  std::lock_guard lock(live_->mutex);
  return tray_status_line(live_->status, live_->clients);
}

std::string HostControl::client_since(const HostClient& client) const {
  const auto since = client_since_.find(client_key(client));
  return since != client_since_.end() ? since->second : std::string();
}

void HostControl::status_changed(const std::string& text) {
  // The host says "Stopped" as its serve() returns, a moment before its thread
  // has ended: the page keeps "Stopping..." (and the buttons held) until
  // host_ended, so what it says and what it offers agree.
  if (state_ == HostState::stopping && text.rfind("Error", 0) != 0) return;
  display_status(text);
}

void HostControl::display_status(const std::string& text) {
  status_ = text;
  changed_(Change::status);
}

void HostControl::show_status(const std::string& text) {
  {
    std::lock_guard lock(live_->mutex);
    live_->status = text;
  }
  display_status(text);
}

void HostControl::clients_changed(std::size_t count, const std::vector<HostClient>& clients) {
  clients_text_ = ui::clients_text(count);
  // The running host's own list, so it always agrees with the count; each
  // client's time is the first moment this window heard of it.
  std::map<std::string, std::string> since;
  for (const auto& client : clients) {
    const auto known = client_since_.find(client_key(client));
    since[client_key(client)] =
        known != client_since_.end() ? known->second : app::access_timestamp();
  }
  client_since_ = std::move(since);
  clients_ = clients;
  changed_(Change::clients);
}

void HostControl::set_state(HostState state) {
  state_ = state;
  changed_(Change::state);
}

void HostControl::start() {
  require_window_thread("HostControl::start");
  if (closed_ || state_ == HostState::stopping) return;
  thread_->start();
  set_state(thread_->is_running() ? HostState::running : HostState::stopped);
}

void HostControl::stop() {
  require_window_thread("HostControl::stop");
  if (closed_ || state_ == HostState::stopping) return;
  if (!thread_->is_running()) {
    restart_pending_ = false;
    set_state(HostState::stopped);
    return;
  }
  // The shutdown closes every connection and waits for their work: that may
  // take seconds, and the window must keep painting meanwhile. host_ended
  // finishes the stop once the host thread has ended.
  show_status("Stopping...");
  set_state(HostState::stopping);
  thread_->stop(false);
  mailbox_.post(
      [this] {
        if (state_ == HostState::stopping)
          spdlog::warn("Timed out while stopping the host: still waiting for it to end");
      },
      STOP_WARNING_MS);
}

void HostControl::restart() {
  require_window_thread("HostControl::restart");
  if (state_ == HostState::stopped) {
    start();
    return;
  }
  restart_pending_ = true;
  stop();
}

void HostControl::host_ended() {
  // Joins the ended thread and forgets it.
  thread_->stop(false);
  const bool was_stopping = state_ == HostState::stopping;
  clients_changed(0, {});
  set_state(thread_->is_running() ? HostState::running : HostState::stopped);
  if (was_stopping) show_status("Stopped");
  if (restart_pending_ && state_ == HostState::stopped) {
    restart_pending_ = false;
    mailbox_.post([this] { start(); }, RESTART_DELAY_MS);
  }
}

void HostControl::shut_down() {
  if (closed_) return;
  closed_ = true;
  mailbox_.close();
  thread_->stop(true);
}

void HostControl::send_file_to_clients(QWidget* parent) {
  require_window_thread("HostControl::send_file_to_clients");
  std::size_t clients = 0;
  {
    std::lock_guard lock(live_->mutex);
    clients = live_->clients;
  }
  if (clients < 1) {
    notice_box(Notice::information, "No remote device is currently connected to this computer.");
    return;
  }
  const QString chosen = QFileDialog::getOpenFileName(
      parent, QStringLiteral("Send a file to connected Tarvok Remote devices"));
  if (chosen.isEmpty() || closed_) return;
  auto mailbox = mailbox_;
  try {
    thread_->send_file_to_clients(
        app::path_from_utf8(chosen.toStdString()),
        [this, mailbox](std::size_t count, std::exception_ptr failure) {
          std::string message;
          if (failure) {
            try {
              std::rethrow_exception(failure);
            } catch (const std::exception& e) {
              message = e.what();
            }
          }
          mailbox.post([this, count, message] { send_ended(count, message); });
        },
        // On the host thread after each chunk; only a new whole percent reaches
        // the window, so a large file does not flood it.
        [this, mailbox, shown = std::make_shared<int>(-1)](std::uint64_t sent,
                                                           std::uint64_t total) {
          const int percent = static_cast<int>(sent * 100 / std::max<std::uint64_t>(total, 1));
          if (std::exchange(*shown, percent) == percent) return;
          mailbox.post([this, percent] {
            if (!sending_.empty()) set_sending(sending_, percent);
          });
        });
  } catch (const std::exception& failure) {
    notice_box(Notice::error, failure.what());
    return;
  }
  set_sending(QFileInfo(chosen).fileName().toStdString(), std::nullopt);
}

void HostControl::send_ended(std::size_t count, const std::string& failure) {
  set_sending({}, std::nullopt);
  if (!failure.empty())
    notice_box(Notice::error, failure);
  else
    notice_box(Notice::information,
               "File sent securely to " + std::to_string(count) + " connected device(s).");
}

void HostControl::set_sending(std::string name, std::optional<int> percent) {
  sending_ = std::move(name);
  sending_percent_ = percent;
  changed_(Change::sending);
}

}  // namespace tqr::ui
