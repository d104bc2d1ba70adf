#pragma once

#include <QPointer>
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peers/device_store.h"
#include "ui/device_connections.h"
#include "ui/device_discovery.h"
#include "ui/device_list.h"
#include "ui/device_requests.h"
#include "ui/host_control.h"
#include "ui/host_page.h"
#include "ui/mailbox.h"
#include "ui/window_places.h"

class QMenu;
class QMessageBox;
class QPushButton;
class QSystemTrayIcon;
class QWidget;

namespace tqr::app {
class HostConfig;
class SingleInstance;
}  // namespace tqr::app

namespace tqr::ui {

class DevicesPage;
class MainWindow;
class Tray;
struct DevicesView;

// The desktop application: decides what the main window, its two pages and
// the tray show and when. The parts are built and tested on their own: the
// window (main_window.h), the pages (host_page.h, devices_page.h), the tray
// (tray.h), the device look-up (device_discovery.h), the host and its runner
// (host_control.h), pairing and the viewer windows (device_connections.h), the
// camera and microphone requests (device_requests.h) and where the windows
// were (window_places.h).
//
// Window thread, but set_status and set_clients (the host's reports, which any
// thread may make).
class DesktopApp {
 public:
  // Builds the window (hidden), the tray where the desktop has one, the host and
  // its thread, starts the host and shows the "Devices" page. A QApplication
  // must exist.
  DesktopApp(app::HostConfig& config, bool show_on_start, app::SingleInstance* instance);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // --- Host reports (any thread) ---
  void set_status(const std::string& text) { host_.set_status(text); }
  void set_clients(std::size_t count) { host_.set_clients(count); }

  // --- Operations (window thread) ---
  void start_host();
  // Asks the host to stop and returns at once: "Stopping..." until the host
  // thread has ended, then "Stopped"; the window repaints meanwhile.
  void stop_host() { host_.stop(); }
  // Stops, then starts 200 ms after the host thread has ended.
  void restart_host();
  void rotate_key();
  void show_window();
  void hide_window();
  // The close box, "Exit" in the tray and Ctrl+Q: asks first where something
  // would be lost (viewer windows open; no tray to find the program in again),
  // then exit_app.
  void request_exit();
  // Ends the program at once: open dialogs are closed (their exec() returns
  // as if cancelled), viewer windows close, the window and the tray go, the
  // host stops. Safe from inside a dialog's exec(); runs once.
  void exit_app();
  void render_host();
  void render_devices();
  // The "Devices" page anew from the newest look-up, the saved devices and the
  // connected clients, changing only what differs.
  void update_devices();
  void auto_refresh_devices();
  // Asks Tailscale for the device list on a worker thread; the answer updates
  // the page on show. A call while a look-up runs asks for one more after it.
  void refresh_devices();
  void add_manual_device() { connections_.add_manual(); }
  void send_to_connected_clients() { host_.send_file_to_clients(window()); }
  void request_device_action(const std::string& action) { requests_.request(action); }

  // --- What the operations decide, for tests and the entry point ---
  QWidget* window() const;
  QSystemTrayIcon* tray_icon() const;
  QMenu* tray_menu() const;
  HostThread& host_thread() { return host_.thread(); }
  peers::DeviceStore& store() { return store_; }
  // What the rows of the "Devices" page do.
  DeviceConnections& connections() { return connections_; }
  const std::string& current_page() const { return current_page_; }
  const std::string& status_value() const { return host_.status(); }
  const std::string& clients_value() const { return host_.clients_text(); }
  const std::string& key_value() const { return key_value_; }
  HostState host_state() const { return host_.state(); }
  std::string tray_status() const { return host_.tray_status(); }
  bool exiting() const { return exiting_; }
  std::size_t discoveries() const { return discovery_->answers(); }
  bool discovering() const { return discovery_->running(); }
  // The named buttons of the "This computer" page when it is on show.
  QPushButton* widget(const std::string& name) const;
  // The viewer windows open now.
  std::vector<ViewerWindow*> viewers() const { return connections_.viewers(); }
  // The box of a device request waiting for its answer, while it is up.
  QMessageBox* waiting_box() const { return requests_.waiting_box(); }
  // Called once the main window has been destroyed by exit_app.
  void set_on_exit(std::function<void()> callback) { on_exit_ = std::move(callback); }

  // Runs `work` on the window thread as soon as possible (after `delay_ms`);
  // any thread. Dropped once the application is gone.
  void post(std::function<void()> work, int delay_ms = 0);

 private:
  void host_changed(HostControl::Change change);
  void discovery_arrived(const Discovery& answer);
  DevicesView devices_view();
  void keys();
  bool ask(const QString& question);

  app::HostConfig& config_;
  app::SingleInstance* instance_;
  Mailbox mailbox_;
  peers::DeviceStore store_;
  WindowPlaces places_;
  // The window first: the parts below hold it as the parent of their dialogs.
  QPointer<MainWindow> window_;
  std::unique_ptr<Tray> tray_;
  HostControl host_;
  DeviceConnections connections_;
  DeviceRequests requests_;
  std::unique_ptr<DeviceDiscovery> discovery_;

  QPointer<HostPage> host_page_;
  QPointer<DevicesPage> devices_page_;
  std::string key_value_;
  std::string current_page_ = "devices";
  peers::DeviceRecord host_page_own_;  // this computer as the host page shows it
  QString search_state_;
  bool exiting_ = false;
  std::function<void()> on_exit_;
};

// The desktop application on the calling thread; returns 0 once exit_app has
// destroyed the window, 1 when there is no display to show it on.
int run_desktop_app(app::HostConfig& config, bool show_on_start = false,
                    app::SingleInstance* instance = nullptr);

}  // namespace tqr::ui
