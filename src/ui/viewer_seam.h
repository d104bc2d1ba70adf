#pragma once

#include "peers/device_store.h"

class QWidget;

namespace tqr::ui {

class ViewerWindow;

// Opens one viewer window for the saved `profile` and starts its connection;
// returns at once. `main_window` owns the window when given; the application
// passes none, so each viewer is a top-level window of its own. A device in
// pairing mode without a usable saved key gets an error box and no window
// (nullptr).
ViewerWindow* open_viewer(QWidget* main_window, peers::DeviceStore& store,
                          const peers::DeviceProfile& profile);

}  // namespace tqr::ui
