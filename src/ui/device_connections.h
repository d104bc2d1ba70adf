#pragma once

#include <QPointer>
#include <functional>
#include <vector>

#include "ui/device_list.h"

class QWidget;

namespace tqr::peers {
class DeviceStore;
struct DeviceProfile;
}  // namespace tqr::peers

namespace tqr::ui {

class ViewerWindow;
class WindowPlaces;

// Connecting to the owner's computers from the "Devices" page: pairing (the
// key asked for, the device saved), pairing a saved device again, removing
// one, adding one by address, and the viewer windows open now. Each viewer is
// a window of its own, not a child of the main window: its own taskbar button,
// and it neither stays above the main window nor minimises with it. Window
// thread.
class DeviceConnections {
 public:
  struct Hooks {
    std::function<void()> saved_changed;  // the saved devices or the open viewers changed
    std::function<void()> open_host;      // this computer's row was chosen
  };
  // `parent` is the window the questions and dialogs belong to.
  DeviceConnections(peers::DeviceStore& store, const WindowPlaces& places, QWidget* parent,
                    Hooks hooks);

  // What a row's button does.
  void open(const DeviceEntry& entry, DeviceAction action);
  // A new key, and the pinned certificate dropped; the saved address stays.
  void pair_again(const DeviceEntry& entry);
  // Asks first; the saved key and certificate are forgotten.
  void remove(const DeviceEntry& entry);
  // The "Add private computer" dialog; a saved device is connected at once.
  void add_manual();
  // For the program's end: every viewer window closes, nothing opens any more.
  // Safe from inside a dialog's exec(): the code after it sees closed().
  void close();
  bool closed() const { return closed_; }
  // The viewer windows open now.
  std::vector<ViewerWindow*> viewers() const;
  // Deletes the viewer windows that remain (the application's end).
  void delete_viewers();

 private:
  void pair_and_connect(const DeviceEntry& entry);
  void auto_connect(const DeviceEntry& entry);
  void open_saved(const peers::DeviceProfile& profile);
  bool ask(const QString& question);

  peers::DeviceStore& store_;
  const WindowPlaces& places_;
  QPointer<QWidget> parent_;
  Hooks hooks_;
  std::vector<QPointer<ViewerWindow>> viewers_;
  bool closed_ = false;
};

}  // namespace tqr::ui
