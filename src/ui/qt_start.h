#pragma once

#include <memory>

class QApplication;

// What every Qt entry point of the program does first.
namespace tqr::ui {

// Whether there is a display to open windows on: always on Windows; on Linux
// an X11 or Wayland display, or a Qt platform chosen by hand (offscreen, say).
bool has_display();

// The process's one QApplication, named after the program and carrying its
// icon. Closing the last window does not end it: the caller decides when the
// event loop quits (exit_app, or the one viewer window going).
std::unique_ptr<QApplication> start_qt_application();

}  // namespace tqr::ui
