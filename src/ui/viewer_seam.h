#pragma once

#include "peers/device_store.h"

class QWidget;

namespace tqr::ui {

// Opens one viewer window for the saved `profile`, owned by `main_window`, and
// starts its connection; returns at once.
void open_viewer(QWidget* main_window, peers::DeviceStore& store,
                 const peers::DeviceProfile& profile);

}  // namespace tqr::ui
