#pragma once

#include <QPointer>
#include <QString>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/device_store.h"
#include "peers/tailscale.h"
#include "ui/device_list.h"

class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QObject;
class QPushButton;
class QSystemTrayIcon;
class QVBoxLayout;
class QWidget;

namespace tqr::app {
class HostConfig;
class SingleInstance;
}  // namespace tqr::app
namespace tqr::host {
class RemoteHost;
}

namespace tqr::ui {

class HostThread;
class MainWindow;

// The desktop application: the main window with its "Devices" and "This
// computer" pages, the tray icon and the host runner. Everything here lives on
// the window thread (the thread that made the object, which runs the Qt event
// loop); set_status and set_clients are the exceptions: the host thread calls
// them, and they only write `live_status` and post to the window thread.
class TeamApp {
 public:
  // Builds the window (hidden), the tray, the host and its thread, starts the
  // host and shows the "Devices" page. A QApplication must exist.
  TeamApp(app::HostConfig& config, bool show_on_start, app::SingleInstance* instance);
  ~TeamApp();
  TeamApp(const TeamApp&) = delete;
  TeamApp& operator=(const TeamApp&) = delete;

  // --- Host callbacks (host thread) ---
  void set_status(const std::string& text);
  void set_clients(std::size_t count);

  // --- Operations (window thread) ---
  void start_host();
  void stop_host();
  void restart_host();
  void sync_buttons();
  void rotate_key();
  void show_window();
  void hide_window();
  void exit_app();
  void clear_content(const std::string& page);
  void render_host();
  void render_devices();
  void draw();
  void search_changed(const QString& text);
  std::string tray_status() const;
  void auto_refresh_devices();
  // Asks Tailscale for the device list on a worker thread (the CLI may take
  // seconds); the answer re-renders the page on show. A call while a look-up
  // runs asks for one more after it.
  void refresh_devices();
  void pair_and_connect(const DeviceEntry& entry);
  void auto_connect(const DeviceEntry& entry);
  void add_manual_device();
  void send_to_connected_clients();
  void request_device_action(const std::string& action);

  // --- What the operations decide, for tests and the entry point ---
  QWidget* window() const;
  QSystemTrayIcon* tray_icon() const { return tray_icon_; }
  QMenu* tray_menu() const { return tray_menu_; }
  HostThread& host_thread() { return *host_thread_; }
  peers::DeviceStore& store() { return store_; }
  const std::string& current_page() const { return current_page_; }
  const std::string& status_value() const { return status_value_; }
  const std::string& clients_value() const { return clients_value_; }
  const std::string& key_value() const { return key_value_; }
  bool exiting() const { return exiting_; }
  // Answers of refresh_devices received so far, and whether one is awaited.
  std::size_t discoveries() const { return discoveries_; }
  bool discovering() const { return discovery_running_; }
  // The named widgets of the page on show ("start", "stop" on the host page).
  QPushButton* widget(const std::string& name) const;
  // Called once the main window has been destroyed by exit_app.
  void set_on_exit(std::function<void()> callback) { on_exit_ = std::move(callback); }

  // Runs `work` on the window thread as soon as possible (after `delay_ms`);
  // any thread. Dropped once the application is gone.
  void post(std::function<void()> work, int delay_ms = 0);

 private:
  struct Shared;

  QWidget* page_header(const QString& title, QWidget** right_area);
  QWidget* page_body(QVBoxLayout** layout);
  QFrame* card();
  // A card laid out as a grid whose first column stretches (the host page).
  QFrame* grid_card(QGridLayout** grid);
  QWidget* build_row(const DeviceEntry& entry, bool first);
  void build_tray();
  void refresh_tray();
  void set_label(QPointer<QLabel>& label, std::string& value, const std::string& text);
  void open_saved(const peers::DeviceProfile& profile);

  // One answer of the device look-up.
  struct Discovery {
    peers::DeviceRecord own;
    std::vector<peers::DeviceRecord> found;
    std::string reason;  // why the list could not be read; empty when it could
  };
  void discovery_arrived(Discovery answer);
  // The newest answer, or this computer alone before the first one.
  const Discovery& discovery();

  app::HostConfig& config_;
  app::SingleInstance* instance_;
  std::shared_ptr<Shared> shared_;
  QObject* poster_ = nullptr;
  peers::DeviceStore store_;
  std::unique_ptr<HostThread> host_thread_;

  QPointer<MainWindow> window_;
  QWidget* content_ = nullptr;
  QVBoxLayout* content_layout_ = nullptr;
  std::map<std::string, QPointer<QPushButton>> nav_buttons_;
  std::map<std::string, QPointer<QPushButton>> widgets_;
  QSystemTrayIcon* tray_icon_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  QAction* tray_status_action_ = nullptr;

  std::string status_value_ = "Starting";
  std::string clients_value_ = "0 connected";
  std::string key_value_;
  QPointer<QLabel> status_label_;
  QPointer<QLabel> clients_label_;
  QPointer<QLabel> key_label_;

  std::string current_page_ = "devices";
  QString search_state_;
  std::vector<DeviceEntry> entries_;
  QPointer<QFrame> list_card_;
  QPointer<QLineEdit> search_field_;
  bool exiting_ = false;
  std::function<void()> on_exit_;

  std::optional<Discovery> discovery_;
  bool discovery_running_ = false;
  bool discovery_again_ = false;
  std::size_t discoveries_ = 0;
  std::thread discovery_thread_;
};

// The desktop application on the calling thread; returns 0 once exit_app has
// destroyed the window, 1 when there is no display to show it on.
int run_team_gui(app::HostConfig& config, bool show_on_start = false,
                 app::SingleInstance* instance = nullptr);

}  // namespace tqr::ui
