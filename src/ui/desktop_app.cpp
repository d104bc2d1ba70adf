#include "ui/desktop_app.h"

#include <spdlog/spdlog.h>

#include <QApplication>
#include <QDialog>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QShortcut>
#include <QTimer>
#include <utility>

#include "app/config.h"
#include "app/single_instance.h"
#include "ui/devices_page.h"
#include "ui/host_thread.h"
#include "ui/main_window.h"
#include "ui/qt_start.h"
#include "ui/tray.h"
#include "ui/viewer_window.h"
#include "ui/widgets.h"

namespace tqr::ui {

namespace {

constexpr int REFRESH_MS = 10000;

}  // namespace

DesktopApp::DesktopApp(app::HostConfig& config, bool show_on_start, app::SingleInstance* instance)
    : config_(config),
      instance_(instance),
      store_(config.root),
      places_(config.root / "windows.json"),
      window_(new MainWindow),
      host_(config, [this](HostControl::Change change) { host_changed(change); }),
      connections_(
          store_, places_, window_,
          {.saved_changed = [this] { update_devices(); }, .open_host = [this] { render_host(); }}),
      requests_(config),
      discovery_(std::make_unique<DeviceDiscovery>(
          mailbox_, [this](const Discovery& answer) { discovery_arrived(answer); })),
      key_value_(config.pairing_key()) {
  require_window_thread("DesktopApp");
  // 1. The window, hidden until it is asked for, where it was last time.
  places_.restore_main(window_);
  window_->on_navigate = [this](const std::string& page) {
    if (page == "devices") {
      render_devices();
      refresh_devices();
    } else {
      render_host();
    }
  };

  // 2. The tray, where the desktop has one; without it the window is the only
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
  keys();

  // 3. Show requests of later starts.
  if (instance_) {
    auto mailbox = mailbox_;
    instance_->watch_show_requests([mailbox, this] { mailbox.post([this] { show_window(); }); });
  }

  // 4. The first look-up runs while the page shows what is known without
  // Tailscale: this computer and the saved devices.
  start_host();
  refresh_devices();
  render_devices();
  post([this] { auto_refresh_devices(); }, REFRESH_MS);
  if (show_on_start) post([this] { show_window(); }, 100);
}

DesktopApp::~DesktopApp() {
  mailbox_.close();
  if (instance_) instance_->close();
  requests_.close();
  host_.shut_down();
  discovery_.reset();
  tray_.reset();
  connections_.delete_viewers();
  delete window_.data();
}

// Keys a person expects.
void DesktopApp::keys() {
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

bool DesktopApp::ask(const QString& question) {
  return QMessageBox::question(window_, app_name(), question, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

// --- The host ----------------------------------------------------------------

void DesktopApp::host_changed(HostControl::Change change) {
  switch (change) {
    case HostControl::Change::status:
      if (host_page_) host_page_->set_status(host_.status());
      if (tray_) tray_->set_tooltip(host_.status());
      break;
    case HostControl::Change::state:
      if (host_page_) host_page_->set_state(host_.state());
      break;
    case HostControl::Change::clients:
      if (host_page_) host_page_->set_clients(host_.clients_text());
      update_devices();
      break;
    case HostControl::Change::sending:
      if (host_page_) host_page_->set_sending(host_.sending(), host_.sending_percent());
      return;
  }
  if (tray_) tray_->refresh();
}

void DesktopApp::start_host() {
  if (!exiting_) host_.start();
}

void DesktopApp::restart_host() {
  if (!exiting_) host_.restart();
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
  places_.remember_main(window_);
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
  places_.remember_main(window_);
  // A dialog may be running its own event loop under this call (the tray's
  // Exit while "Add computer" or a question is open). Each is ended as if
  // cancelled and taken out of its parent, so deleting the window below does
  // not destroy a dialog that still lives on a stack: it goes when its exec()
  // returns, and the code after it sees that the program is closing.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QDialog*>(top); dialog && dialog->isVisible()) {
      dialog->done(QDialog::Rejected);
      dialog->setParent(nullptr, dialog->windowFlags());
      // A box that owns itself (a notice, the waiting box) goes with the program.
      if (dialog->testAttribute(Qt::WA_DeleteOnClose)) dialog->deleteLater();
    }
  }
  discovery_->stop();
  requests_.close();
  if (tray_) tray_->hide();
  if (instance_) instance_->close();
  connections_.close();
  if (window_) window_->hide();
  // Nothing is on show any more: waiting here for the host freezes nothing a
  // person sees.
  host_.shut_down();
  if (window_) {
    MainWindow* window = window_;
    window_ = nullptr;
    delete window;
  }
  if (on_exit_) on_exit_();
}

// --- Pages -------------------------------------------------------------------

void DesktopApp::render_host() {
  require_window_thread("DesktopApp::render_host");
  if (!window_) return;
  HostPageView view;
  view.status = host_.status();
  view.clients = host_.clients_text();
  view.key = key_value_;
  try {
    view.fingerprint = config_.certificate_fingerprint();
  } catch (const std::exception& error) {
    spdlog::warn("Could not read this computer's certificate: {}", error.what());
  }
  view.own = discovery_->latest().own;
  host_page_own_ = view.own;
  view.port = config_.port;
  view.state = host_.state();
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
  page->set_sending(host_.sending(), host_.sending_percent());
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
  for (const auto& client : host_.clients())
    view.connected.push_back(
        connected_line({client.address, host_.client_since(client), client.device}));
  if (!known.reason.empty()) view.warning = discovery_warning(known.reason);
  return view;
}

void DesktopApp::render_devices() {
  require_window_thread("DesktopApp::render_devices");
  if (!window_) return;
  const bool had_focus = devices_page_ && devices_page_->search_field()->hasFocus();
  DevicesPage::Actions actions;
  actions.open = [this](const DeviceEntry& entry, DeviceAction action) {
    connections_.open(entry, action);
  };
  actions.pair_again = [this](const DeviceEntry& entry) { connections_.pair_again(entry); };
  actions.remove = [this](const DeviceEntry& entry) { connections_.remove(entry); };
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
