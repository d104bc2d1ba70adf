#pragma once

#include <QImage>

namespace tqr::ui {

// The tray icon, drawn at run time (the program carries no icon file): a
// 64 x 64 RGBA monitor on a dark ground with a green status dot.
QImage tray_image();

}  // namespace tqr::ui
