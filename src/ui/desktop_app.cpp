#include "ui/desktop_app.h"

#include <spdlog/spdlog.h>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "app/access_record.h"
#include "app/config.h"
#include "app/file_bytes.h"
#include "app/json_file.h"
#include "app/single_instance.h"
#include "app/text.h"
#include "host/client_record.h"
#include "host/control_port.h"
#include "host/remote_host.h"
#include "platform/open_file.h"
#include "ui/add_device_dialog.h"
#include "ui/devices_page.h"
#include "ui/host_thread.h"
#include "ui/main_window.h"
#include "ui/qt_start.h"
#include "ui/tray.h"
#include "ui/tray_text.h"
#include "ui/viewer_seam.h"
#include "ui/viewer_window.h"
#include "ui/widgets.h"

namespace tqr::ui {

namespace {

constexpr int REFRESH_MS = 10000;
constexpr int RESTART_DELAY_MS = 200;
// How long a stop may take before the log says so; the page keeps saying
// "Stopping..." until the host thread has ended.
constexpr int STOP_WARNING_MS = 8000;
constexpr const char* WINDOWS_FILE = "windows.json";

// Where a window was, as [x, y, width, height]; empty when unknown.
std::vector<int> rect_of(const QWidget* window) {
  const QRect r =
      window->normalGeometry().isValid() ? window->normalGeometry() : window->geometry();
  return {r.x(), r.y(), r.width(), r.height()};
}

// Puts `window` where `rect` says, when a screen still shows its middle (a
// monitor may have gone since).
void place(QWidget* window, const nlohmann::ordered_json& rect) {
  if (!rect.is_array() || rect.size() != 4) return;
  for (const auto& v : rect)
    if (!v.is_number_integer()) return;
  const QRect r(rect[0].get<int>(), rect[1].get<int>(), rect[2].get<int>(), rect[3].get<int>());
  if (r.width() < window->minimumWidth() || r.height() < window->minimumHeight()) return;
  if (!QGuiApplication::screenAt(r.center())) return;
  window->setGeometry(r);
}

nlohmann::ordered_json read_windows_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return nlohmann::ordered_json::object();
  try {
    auto document = nlohmann::ordered_json::parse(app::read_file_bytes(path));
    if (document.is_object()) return document;
  } catch (const std::exception& error) {
    spdlog::warn("Ignoring unreadable window positions {}: {}", app::path_to_utf8(path),
                 error.what());
  }
  return nlohmann::ordered_json::object();
}

}  // namespace

// Notes where each viewer window was when it closes, so the next window of
// that computer opens there.
class ViewerWatch : public QObject {
 public:
  explicit ViewerWatch(std::filesystem::path file) : file_(std::move(file)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide || event->type() == QEvent::Close) {
      if (auto* viewer = dynamic_cast<ViewerWindow*>(watched)) {
        if (!viewer->isFullScreen()) {
          auto document = read_windows_file(file_);
          if (!document["viewers"].is_object())
            document["viewers"] = nlohmann::ordered_json::object();
          document["viewers"][viewer->profile().id] = rect_of(viewer);
          try {
            app::atomic_json_write(file_, document, app::TemporaryName::unique);
          } catch (const std::exception& error) {
            spdlog::warn("Could not save the window positions: {}", error.what());
          }
        }
      }
    }
    return false;
  }

 private:
  std::filesystem::path file_;
};

DesktopApp::DesktopApp(app::HostConfig& config, bool show_on_start, app::SingleInstance* instance)
    : config_(config), instance_(instance), live_(std::make_shared<Live>()), store_(config.root) {
  require_window_thread("DesktopApp");
  // 1. The window, hidden until it is asked for.
  window_ = new MainWindow;
  restore_geometry();
  window_->on_navigate = [this](const std::string& page) {
    if (page == "devices") {
      render_devices();
      refresh_devices();
    } else {
      render_host();
    }
  };

  // 2. State, the host and its runner. The host's callbacks hold the mailbox
  // and the live status, not the application: a host thread that outlives the
  // window only posts into a closed mailbox.
  key_value_ = config.pairing_key();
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
    std::vector<Client> list;
    if (*host_of)
      for (const auto& record : (*host_of)->client_snapshot())
        list.push_back({record->peer.address, record->peer.port, record->device});
    mailbox.post([this, count, list] { clients_changed(count, list); });
  };
  auto remote = std::make_shared<host::RemoteHost>(config, status, clients);
  *host_of = remote.get();
  host_thread_ = std::make_unique<HostThread>(
      std::move(remote), status, [this, mailbox] { mailbox.post([this] { host_ended(); }); });
  discovery_ = std::make_unique<DeviceDiscovery>(
      mailbox_, [this](const Discovery& answer) { discovery_arrived(answer); });
  viewer_watch_ = new ViewerWatch(config_.root / WINDOWS_FILE);

  // 3. The tray, where the desktop has one; without it the window is the only
  // way in, so it shows at once and closing it asks to exit.
  if (Tray::available()) {
    Tray::Actions actions;
    actions.open = [this] { show_window(); };
    actions.start = [this] { start_host(); };
    actions.stop = [this] { stop_host(); };
    actions.restart = [this] { restart_host(); };
    // Queued: the menu finishes closing before anything goes.
    actions.exit = [this] { post([this] { request_exit(); }); };
    actions.status = [this] { return tray_status(); };
    tray_ = std::make_unique<Tray>(std::move(actions));
  } else {
    show_on_start = true;
  }
  // Queued, as is every way to exit: the window must not be destroyed inside
  // its own close event or under a shortcut it owns.
  window_->on_close = [this] {
    if (tray_)
      hide_window();
    else
      post([this] { request_exit(); });
  };

  // 4. Keys a person expects.
  const std::pair<QKeySequence, std::function<void()>> keys[] = {
      {QKeySequence::Find,
       [this] {
         if (current_page_ != "devices") render_devices();
         if (devices_page_) {
           devices_page_->search_field()->setFocus(Qt::ShortcutFocusReason);
           devices_page_->search_field()->selectAll();
         }
       }},
      {QKeySequence(Qt::CTRL | Qt::Key_N), [this] { add_manual_device(); }},
      {QKeySequence(Qt::Key_F5), [this] { refresh_devices(); }},
      {QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { post([this] { request_exit(); }); }},
  };
  for (const auto& [sequence, action] : keys) {
    auto* shortcut = new QShortcut(sequence, window_);
    QObject::connect(shortcut, &QShortcut::activated, window_, action);
  }

  // 5. Show requests of later starts.
  if (instance_) {
    instance_->watch_show_requests([mailbox, this] { mailbox.post([this] { show_window(); }); });
  }

  // 6. The first look-up runs while the page shows what is known without
  // Tailscale: this computer and the saved devices.
  start_host();
  refresh_devices();
  render_devices();
  post([this] { auto_refresh_devices(); }, REFRESH_MS);
  if (show_on_start) post([this] { show_window(); }, 100);
}

DesktopApp::~DesktopApp() {
  mailbox_.close();
  delete waiting_box_.data();
  if (instance_) instance_->close();
  host_thread_.reset();
  discovery_.reset();
  tray_.reset();
  for (auto& viewer : viewers_)
    if (viewer) delete viewer.data();
  delete window_.data();
  delete viewer_watch_;
}

QWidget* DesktopApp::window() const {
  return window_.data();
}

QSystemTrayIcon* DesktopApp::tray_icon() const {
  return tray_ ? tray_->icon() : nullptr;
}

QMenu* DesktopApp::tray_menu() const {
  return tray_ ? tray_->menu() : nullptr;
}

void DesktopApp::post(std::function<void()> work, int delay_ms) {
  mailbox_.post(std::move(work), delay_ms);
}

QPushButton* DesktopApp::widget(const std::string& name) const {
  return host_page_ && current_page_ == "host" ? host_page_->button_named(name) : nullptr;
}

std::vector<ViewerWindow*> DesktopApp::viewers() const {
  std::vector<ViewerWindow*> open;
  for (const auto& viewer : viewers_)
    if (viewer && viewer->is_alive()) open.push_back(viewer.data());
  return open;
}

// --- Host status -------------------------------------------------------------

void DesktopApp::set_status(const std::string& text) {
  {
    std::lock_guard lock(live_->mutex);
    live_->status = text;
  }
  post([this, text] { status_changed(text); });
}

void DesktopApp::set_clients(std::size_t count) {
  {
    std::lock_guard lock(live_->mutex);
    live_->clients = count;
  }
  post([this, count] {
    const auto clients = clients_;
    clients_changed(count, clients);
  });
}

void DesktopApp::status_changed(const std::string& text) {
  // The host says "Stopped" as its serve() returns, a moment before its thread
  // has ended: the page keeps "Stopping..." (and the buttons held) until
  // host_ended, so what it says and what it offers agree.
  if (host_state_ == HostState::stopping && text.rfind("Error", 0) != 0) return;
  display_status(text);
}

void DesktopApp::display_status(const std::string& text) {
  status_value_ = text;
  if (host_page_) host_page_->set_status(text);
  if (tray_) {
    tray_->set_tooltip(text);
    tray_->refresh();
  }
}

void DesktopApp::show_status(const std::string& text) {
  {
    std::lock_guard lock(live_->mutex);
    live_->status = text;
  }
  display_status(text);
}

void DesktopApp::clients_changed(std::size_t count, const std::vector<Client>& clients) {
  clients_value_ = clients_text(count);
  if (host_page_) host_page_->set_clients(clients_value_);
  if (tray_) tray_->refresh();
  // The list of the running host itself, so it always agrees with the count;
  // each client's time is the first moment this window heard of it.
  std::map<std::string, std::string> since;
  for (const auto& client : clients) {
    const std::string key = client.address + ":" + std::to_string(client.port);
    const auto known = client_since_.find(key);
    since[key] = known != client_since_.end() ? known->second : app::access_timestamp();
  }
  client_since_ = std::move(since);
  clients_ = clients;
  update_devices();
}

std::string DesktopApp::tray_status() const {
  std::lock_guard lock(live_->mutex);
  return tray_status_line(live_->status, live_->clients);
}

// --- Host control ------------------------------------------------------------

void DesktopApp::set_host_state(HostState state) {
  host_state_ = state;
  if (host_page_) host_page_->set_state(state);
  if (tray_) tray_->refresh();
}

void DesktopApp::start_host() {
  require_window_thread("DesktopApp::start_host");
  if (exiting_ || host_state_ == HostState::stopping) return;
  host_thread_->start();
  set_host_state(host_thread_->is_running() ? HostState::running : HostState::stopped);
}

void DesktopApp::stop_host() {
  require_window_thread("DesktopApp::stop_host");
  if (host_state_ == HostState::stopping) return;
  if (!host_thread_->is_running()) {
    restart_pending_ = false;
    set_host_state(HostState::stopped);
    return;
  }
  // The shutdown closes every connection and waits for their work: that may
  // take seconds, and the window must keep painting meanwhile. host_ended
  // finishes the stop once the host thread has ended.
  show_status("Stopping...");
  set_host_state(HostState::stopping);
  host_thread_->stop(false);
  post(
      [this] {
        if (host_state_ == HostState::stopping)
          spdlog::warn("Timed out while stopping the host: still waiting for it to end");
      },
      STOP_WARNING_MS);
}

void DesktopApp::restart_host() {
  require_window_thread("DesktopApp::restart_host");
  if (host_state_ == HostState::stopped) {
    start_host();
    return;
  }
  restart_pending_ = true;
  stop_host();
}

void DesktopApp::host_ended() {
  // Joins the ended thread and forgets it.
  host_thread_->stop(false);
  const bool was_stopping = host_state_ == HostState::stopping;
  clients_changed(0, {});
  set_host_state(host_thread_->is_running() ? HostState::running : HostState::stopped);
  if (was_stopping) show_status("Stopped");
  if (restart_pending_ && host_state_ == HostState::stopped) {
    restart_pending_ = false;
    post([this] { start_host(); }, RESTART_DELAY_MS);
  }
}

void DesktopApp::rotate_key() {
  require_window_thread("DesktopApp::rotate_key");
  if (!ask(QStringLiteral("Rotate the pairing key?\n\nAll saved clients using the old key will "
                          "need pairing again.")))
    return;
  try {
    config_.rotate_pairing_key();
  } catch (const std::exception& failure) {
    error_box(window_, failure.what());
    return;
  }
  key_value_ = config_.pairing_key();
  if (host_page_) host_page_->set_key(key_value_);
}

bool DesktopApp::ask(const QString& question) {
  return QMessageBox::question(window_, app_name(), question, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

// --- Window ------------------------------------------------------------------

void DesktopApp::show_window() {
  require_window_thread("DesktopApp::show_window");
  if (exiting_ || !window_) return;
  if (window_->isMinimized())
    window_->showNormal();
  else
    window_->show();
  window_->raise();
  window_->activateWindow();
  QPointer<MainWindow> window = window_;
  QTimer::singleShot(50, window_, [window] {
    if (window) window->activateWindow();
  });
}

void DesktopApp::hide_window() {
  require_window_thread("DesktopApp::hide_window");
  if (!window_) return;
  remember_geometry();
  window_->hide();
}

void DesktopApp::request_exit() {
  require_window_thread("DesktopApp::request_exit");
  if (exiting_) return;
  const std::size_t open = viewers().size();
  QString question;
  if (!tray_)
    question = QStringLiteral(
        "Exit Tarvok Quest Remote?\n\nThere is no system tray to keep it running in: once it "
        "exits, this computer can no longer be reached remotely.");
  if (open > 0) {
    const QString viewers_text =
        open == 1 ? QStringLiteral("A viewer window is open; it will be closed.")
                  : QStringLiteral("%1 viewer windows are open; they will be closed.").arg(open);
    question = question.isEmpty() ? QStringLiteral("Exit Tarvok Quest Remote?\n\n") + viewers_text
                                  : question + QStringLiteral("\n\n") + viewers_text;
  }
  if (!question.isEmpty()) {
    show_window();
    if (!ask(question)) return;
  }
  exit_app();
}

void DesktopApp::exit_app() {
  require_window_thread("DesktopApp::exit_app");
  if (exiting_) return;
  exiting_ = true;
  remember_geometry();
  // A dialog may be running its own event loop under this call (the tray's
  // Exit while "Add computer" or a question is open). Each is ended as if
  // cancelled and taken out of its parent, so deleting the window below does
  // not destroy a dialog that still lives on a stack: it goes when its exec()
  // returns, and the code after it sees `exiting_`.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QDialog*>(top); dialog && dialog->isVisible()) {
      dialog->done(QDialog::Rejected);
      dialog->setParent(nullptr, dialog->windowFlags());
      // A box that owns itself (a notice, the waiting box) goes with the program.
      if (dialog->testAttribute(Qt::WA_DeleteOnClose)) dialog->deleteLater();
    }
  }
  discovery_->stop();
  device_request_.cancel();
  if (tray_) tray_->hide();
  if (instance_) instance_->close();
  for (auto* viewer : viewers()) viewer->close_viewer();
  if (window_) window_->hide();
  // Nothing is on show any more: waiting here for the host freezes nothing a
  // person sees.
  host_thread_->stop(true);
  if (window_) {
    MainWindow* window = window_;
    window_ = nullptr;
    delete window;
  }
  if (on_exit_) on_exit_();
}

void DesktopApp::remember_geometry() {
  if (!window_ || !window_->isVisible()) return;
  const auto file = config_.root / WINDOWS_FILE;
  auto document = read_windows_file(file);
  document["main"] = rect_of(window_);
  try {
    app::atomic_json_write(file, document, app::TemporaryName::unique);
  } catch (const std::exception& error) {
    spdlog::warn("Could not save the window positions: {}", error.what());
  }
}

void DesktopApp::restore_geometry() {
  const auto document = read_windows_file(config_.root / WINDOWS_FILE);
  if (document.contains("main")) place(window_, document["main"]);
}

// --- Pages -------------------------------------------------------------------

void DesktopApp::render_host() {
  require_window_thread("DesktopApp::render_host");
  if (!window_) return;
  HostPageView view;
  view.status = status_value_;
  view.clients = clients_value_;
  view.key = key_value_;
  try {
    view.fingerprint = config_.certificate_fingerprint();
  } catch (const std::exception& error) {
    spdlog::warn("Could not read this computer's certificate: {}", error.what());
  }
  view.own = discovery_->latest().own;
  host_page_own_ = view.own;
  view.port = config_.port;
  view.state = host_state_;
  view.tray = tray_ != nullptr;
  HostPage::Actions actions;
  actions.start = [this] { start_host(); };
  actions.stop = [this] { stop_host(); };
  actions.restart = [this] { restart_host(); };
  actions.send_file = [this] { send_to_connected_clients(); };
  actions.rotate_key = [this] { rotate_key(); };
  actions.hide = [this] { hide_window(); };
  actions.request = [this](const std::string& action) { request_device_action(action); };
  auto* page = new HostPage(view, std::move(actions));
  page->set_sending(sending_, sending_percent_);
  current_page_ = "host";
  host_page_ = page;
  devices_page_ = nullptr;
  window_->show_page("host", page);
}

DevicesView DesktopApp::devices_view() {
  const auto& known = discovery_->latest();
  DevicesView view;
  for (auto& entry : gather_device_entries(known.own, config_.port, known.found, store_.all())) {
    const bool saved = store_.get(entry.id).has_value();
    view.rows.push_back({std::move(entry), saved});
  }
  for (const auto& client : clients_) {
    const auto since = client_since_.find(client.address + ":" + std::to_string(client.port));
    view.connected.push_back(connected_line(
        {client.address, since != client_since_.end() ? since->second : std::string(),
         client.device}));
  }
  if (!known.reason.empty()) view.warning = discovery_warning(known.reason);
  return view;
}

void DesktopApp::render_devices() {
  require_window_thread("DesktopApp::render_devices");
  if (!window_) return;
  const bool had_focus = devices_page_ && devices_page_->search_field()->hasFocus();
  DevicesPage::Actions actions;
  actions.open = [this](const DeviceEntry& entry, DeviceAction action) {
    open_device(entry, action);
  };
  actions.pair_again = [this](const DeviceEntry& entry) { pair_again(entry); };
  actions.remove = [this](const DeviceEntry& entry) { remove_device(entry); };
  actions.add_device = [this] { add_manual_device(); };
  actions.search_changed = [this](const QString& text) { search_state_ = text; };
  auto* page = new DevicesPage(devices_view(), search_state_, std::move(actions));
  current_page_ = "devices";
  devices_page_ = page;
  host_page_ = nullptr;
  window_->show_page("devices", page);
  if (had_focus) {
    page->search_field()->setFocus();
    page->search_field()->end(false);
  }
}

void DesktopApp::update_devices() {
  if (devices_page_ && current_page_ == "devices") devices_page_->show_view(devices_view());
}

void DesktopApp::auto_refresh_devices() {
  if (exiting_) return;
  // Another program ("--connect") may have saved a device meanwhile.
  store_.load();
  refresh_devices();
  post([this] { auto_refresh_devices(); }, REFRESH_MS);
}

void DesktopApp::refresh_devices() {
  require_window_thread("DesktopApp::refresh_devices");
  if (exiting_) return;
  discovery_->refresh();
}

void DesktopApp::discovery_arrived(const Discovery& answer) {
  if (exiting_) return;
  if (current_page_ == "devices")
    update_devices();
  else if (current_page_ == "host" && host_page_ && answer.own != host_page_own_)
    render_host();  // this computer's address changed
}

// --- Pairing and saved devices -----------------------------------------------

void DesktopApp::open_device(const DeviceEntry& entry, DeviceAction action) {
  switch (action) {
    case DeviceAction::open_host:
      render_host();
      break;
    case DeviceAction::auto_connect:
      auto_connect(entry);
      break;
    case DeviceAction::connect_saved:
      if (const auto profile = store_.get(entry.id)) open_saved(*profile);
      break;
    case DeviceAction::pair_and_connect:
      pair_and_connect(entry);
      break;
  }
}

void DesktopApp::track_viewer(ViewerWindow* viewer) {
  if (!viewer) return;
  std::erase_if(viewers_, [](const QPointer<ViewerWindow>& v) { return v.isNull(); });
  viewers_.push_back(viewer);
  viewer->installEventFilter(viewer_watch_);
  const auto document = read_windows_file(config_.root / WINDOWS_FILE);
  if (document.contains("viewers") && document["viewers"].is_object() &&
      document["viewers"].contains(viewer->profile().id))
    place(viewer, document["viewers"][viewer->profile().id]);
}

void DesktopApp::open_saved(const peers::DeviceProfile& profile) {
  if (exiting_) return;
  // A window of its own, not a child of the main window: its own taskbar
  // button, and it neither stays above the main window nor minimises with it.
  track_viewer(open_viewer(nullptr, store_, profile));
  update_devices();
}

void DesktopApp::pair_and_connect(const DeviceEntry& entry) {
  require_window_thread("DesktopApp::pair_and_connect");
  bool ok = false;
  const QString key =
      QInputDialog::getText(window_, QStringLiteral("Pair computer"),
                            qs(pairing_prompt(entry.name)), QLineEdit::Password, QString(), &ok);
  if (!ok || key.isEmpty() || exiting_) return;
  peers::DeviceProfile profile;
  try {
    profile = store_.upsert(entry.id, entry.name, entry.host, entry.port, key.toStdString());
  } catch (const std::exception& failure) {
    error_box(window_, failure.what());
    return;
  }
  open_saved(profile);
}

void DesktopApp::pair_again(const DeviceEntry& entry) {
  // A new key, and the pinned certificate dropped: the next connection pins
  // the one it meets. The saved address and port stay.
  DeviceEntry saved = entry;
  if (const auto profile = store_.get(entry.id)) {
    saved.name = profile->name;
    saved.host = profile->host;
    saved.port = profile->port;
  }
  pair_and_connect(saved);
}

void DesktopApp::remove_device(const DeviceEntry& entry) {
  require_window_thread("DesktopApp::remove_device");
  if (!ask(qs("Remove " + entry.name +
              " from your computers?\n\nIts saved pairing key and "
              "certificate are forgotten; connecting again needs its "
              "pairing key.")))
    return;
  try {
    store_.remove(entry.id);
  } catch (const std::exception& failure) {
    error_box(window_, failure.what());
    return;
  }
  update_devices();
}

void DesktopApp::auto_connect(const DeviceEntry& entry) {
  peers::DeviceProfile profile;
  try {
    profile = store_.upsert_auto(entry.id, entry.name, entry.host, entry.port, entry.stable_id);
  } catch (const std::exception& failure) {
    error_box(window_, failure.what());
    return;
  }
  open_saved(profile);
}

void DesktopApp::add_manual_device() {
  require_window_thread("DesktopApp::add_manual_device");
  if (exiting_ || !window_) return;
  AddDeviceDialog dialog(window_, store_);
  if (dialog.exec() != QDialog::Accepted || !dialog.saved() || exiting_) return;
  const auto saved = *dialog.saved();
  open_saved(saved);
}

// --- Device actions ----------------------------------------------------------

void DesktopApp::send_to_connected_clients() {
  require_window_thread("DesktopApp::send_to_connected_clients");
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
      window_, QStringLiteral("Send a file to connected Tarvok Remote devices"));
  if (chosen.isEmpty() || exiting_) return;
  auto mailbox = mailbox_;
  try {
    host_thread_->send_file_to_clients(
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
          mailbox.post([this, count, message] {
            sending_.clear();
            sending_percent_.reset();
            if (host_page_) host_page_->set_sending({});
            if (!message.empty())
              notice_box(Notice::error, message);
            else
              notice_box(Notice::information, "File sent securely to " + std::to_string(count) +
                                                  " connected device(s).");
          });
        },
        // On the host thread after each chunk; only a new whole percent reaches
        // the window, so a large file does not flood it.
        [this, mailbox, shown = std::make_shared<int>(-1)](std::uint64_t sent,
                                                           std::uint64_t total) {
          const int percent = static_cast<int>(sent * 100 / std::max<std::uint64_t>(total, 1));
          if (std::exchange(*shown, percent) == percent) return;
          mailbox.post([this, percent] {
            if (sending_.empty()) return;
            sending_percent_ = percent;
            if (host_page_) host_page_->set_sending(sending_, sending_percent_);
          });
        });
  } catch (const std::exception& failure) {
    notice_box(Notice::error, failure.what());
    return;
  }
  sending_ = QFileInfo(chosen).fileName().toStdString();
  sending_percent_.reset();
  if (host_page_) host_page_->set_sending(sending_);
}

void DesktopApp::request_device_action(const std::string& action) {
  require_window_thread("DesktopApp::request_device_action");
  if (exiting_) return;
  if (device_request_.running()) {
    // One request at a time: a repeated click shows the one that waits.
    if (waiting_box_) {
      waiting_box_->raise();
      waiting_box_->activateWindow();
    }
    return;
  }
  app::HostConfig* config = &config_;
  auto mailbox = mailbox_;
  const bool started = device_request_.start(
      [config](const nlohmann::ordered_json& request) {
        return host::local_control_request(*config, request);
      },
      action,
      [this, mailbox](DeviceRequestOutcome outcome) {
        mailbox.post([this, outcome] { device_request_ended(outcome); });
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
  QObject::connect(box, &QMessageBox::finished, box, [this] { device_request_.cancel(); });
  waiting_box_ = box;
  box->show();
}

void DesktopApp::device_request_ended(const DeviceRequestOutcome& outcome) {
  if (waiting_box_) {
    QMessageBox* box = waiting_box_;
    waiting_box_ = nullptr;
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

// --- Start -------------------------------------------------------------------

int run_desktop_app(app::HostConfig& config, bool show_on_start, app::SingleInstance* instance) {
  if (!has_display()) {
    spdlog::error("No display for the desktop application");
    std::fprintf(stderr,
                 "No display for the desktop application (DISPLAY is not set); start with "
                 "--headless to run the host alone\n");
    return 1;
  }
  const auto qt = start_qt_application();
  DesktopApp application(config, show_on_start, instance);
  application.set_on_exit([] { QCoreApplication::quit(); });
  QApplication::exec();
  wait_for_closed_viewers(std::chrono::seconds(5));
  return 0;
}

}  // namespace tqr::ui
