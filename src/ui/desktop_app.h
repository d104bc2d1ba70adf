#pragma once

#include <QPointer>
#include <QString>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/device_store.h"
#include "ui/device_actions.h"
#include "ui/device_discovery.h"
#include "ui/device_list.h"
#include "ui/host_page.h"
#include "ui/mailbox.h"

class QMenu;
#include <QMessageBox>
class QPushButton;
class QSystemTrayIcon;
class QWidget;

namespace tqr::app {
class HostConfig;
class SingleInstance;
}  // namespace tqr::app

namespace tqr::ui {

class DevicesPage;
class HostPage;
class HostThread;
class MainWindow;
class Tray;
class ViewerWindow;
struct DevicesView;

// The desktop application: coordinates the main window and its two pages, the
// tray, the device look-up, the host runner, the device requests and the
// viewer windows. The parts are built and tested on their own (main_window.h,
// host_page.h, devices_page.h, add_device_dialog.h, tray.h,
// device_discovery.h); this class decides when each is shown or told.
//
// Everything runs on the window thread (the thread of the QApplication) but
// set_status and set_clients, which the host thread calls: they write the live
// status and post to the window thread through the mailbox.
class DesktopApp {
 public:
  // Builds the window (hidden), the tray where the desktop has one, the host and
  // its thread, starts the host and shows the "Devices" page. A QApplication
  // must exist.
  DesktopApp(app::HostConfig& config, bool show_on_start, app::SingleInstance* instance);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // --- Host callbacks (host thread) ---
  void set_status(const std::string& text);
  void set_clients(std::size_t count);

  // --- Operations (window thread) ---
  void start_host();
  // Asks the host to stop and returns at once: "Stopping..." until the host
  // thread has ended, then "Stopped"; the window repaints meanwhile.
  void stop_host();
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
  std::string tray_status() const;
  void auto_refresh_devices();
  // Asks Tailscale for the device list on a worker thread; the answer updates
  // the page on show. A call while a look-up runs asks for one more after it.
  void refresh_devices();
  void open_device(const DeviceEntry& entry, DeviceAction action);
  void pair_and_connect(const DeviceEntry& entry);
  void auto_connect(const DeviceEntry& entry);
  void pair_again(const DeviceEntry& entry);
  void remove_device(const DeviceEntry& entry);
  void add_manual_device();
  void send_to_connected_clients();
  void request_device_action(const std::string& action);

  // --- What the operations decide, for tests and the entry point ---
  QWidget* window() const;
  QSystemTrayIcon* tray_icon() const;
  QMenu* tray_menu() const;
  HostThread& host_thread() { return *host_thread_; }
  peers::DeviceStore& store() { return store_; }
  const std::string& current_page() const { return current_page_; }
  const std::string& status_value() const { return status_value_; }
  const std::string& clients_value() const { return clients_value_; }
  const std::string& key_value() const { return key_value_; }
  HostState host_state() const { return host_state_; }
  bool exiting() const { return exiting_; }
  std::size_t discoveries() const { return discovery_->answers(); }
  bool discovering() const { return discovery_->running(); }
  // The named buttons of the "This computer" page when it is on show.
  QPushButton* widget(const std::string& name) const;
  // The viewer windows open now.
  std::vector<ViewerWindow*> viewers() const;
  // The box of a device request waiting for its answer, while it is up.
  QMessageBox* waiting_box() const { return waiting_box_; }
  // Called once the main window has been destroyed by exit_app.
  void set_on_exit(std::function<void()> callback) { on_exit_ = std::move(callback); }

  // Runs `work` on the window thread as soon as possible (after `delay_ms`);
  // any thread. Dropped once the application is gone.
  void post(std::function<void()> work, int delay_ms = 0);

 private:
  // What the host thread writes and the tray's status line reads.
  struct Live {
    mutable std::mutex mutex;
    std::string status = "Starting";
    std::size_t clients = 0;
  };
  // A client of the running host as the "Devices" page lists it.
  struct Client {
    std::string address;
    unsigned short port = 0;
    std::string device;
  };

  void status_changed(const std::string& text);
  void clients_changed(std::size_t count, const std::vector<Client>& clients);
  void host_ended();
  void set_host_state(HostState state);
  // A status of the application's own ("Stopping...", "Stopped"): into the
  // live status and on show.
  void show_status(const std::string& text);
  void display_status(const std::string& text);
  void discovery_arrived(const Discovery& answer);
  DevicesView devices_view();
  void open_saved(const peers::DeviceProfile& profile);
  void track_viewer(ViewerWindow* viewer);
  bool ask(const QString& question);
  void device_request_ended(const DeviceRequestOutcome& outcome);
  void remember_geometry();
  void restore_geometry();

  app::HostConfig& config_;
  app::SingleInstance* instance_;
  Mailbox mailbox_;
  std::shared_ptr<Live> live_;
  peers::DeviceStore store_;
  std::unique_ptr<HostThread> host_thread_;
  std::unique_ptr<DeviceDiscovery> discovery_;
  DeviceRequestWorker device_request_;

  QPointer<MainWindow> window_;
  std::unique_ptr<Tray> tray_;
  QPointer<HostPage> host_page_;
  QPointer<DevicesPage> devices_page_;
  QPointer<QMessageBox> waiting_box_;
  std::vector<QPointer<ViewerWindow>> viewers_;
  QObject* viewer_watch_ = nullptr;  // remembers where viewer windows were

  std::string status_value_ = "Starting";
  std::string clients_value_ = "0 connected";
  std::string key_value_;
  HostState host_state_ = HostState::stopped;
  bool restart_pending_ = false;
  std::string sending_;                 // the file being sent, while it is
  std::optional<int> sending_percent_;  // how far, once its first chunk is out
  std::string current_page_ = "devices";
  peers::DeviceRecord host_page_own_;  // this computer as the host page shows it
  QString search_state_;
  // The host's clients, with the clock time each was first seen.
  std::vector<Client> clients_;
  std::map<std::string, std::string> client_since_;
  bool exiting_ = false;
  std::function<void()> on_exit_;
};

// The desktop application on the calling thread; returns 0 once exit_app has
// destroyed the window, 1 when there is no display to show it on.
int run_desktop_app(app::HostConfig& config, bool show_on_start = false,
                    app::SingleInstance* instance = nullptr);

}  // namespace tqr::ui
