#pragma once

#include <functional>
#include <string>

class QAction;
class QMenu;
class QObject;
class QSystemTrayIcon;

namespace tqr::ui {

// The notification-area icon and its menu: "Open Tarvok Remote" (the default
// item, in bold, also what activating the icon does), the status line,
// "Start host", "Stop host", "Restart host" and "Exit". Window thread.
class Tray {
 public:
  struct Actions {
    std::function<void()> open, start, stop, restart, exit;
    std::function<std::string()> status;  // the menu's status line
  };

  // Whether this desktop has a notification area.
  static bool available();

  explicit Tray(Actions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The status line anew (it is also refreshed each time the menu opens).
  void refresh();
  void set_tooltip(const std::string& status);
  void hide();

  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }

 private:
  Actions actions_;
  QObject* receiver_ = nullptr;  // owns the connections
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* status_ = nullptr;
};

}  // namespace tqr::ui
