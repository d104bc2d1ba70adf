#include "ui/qt_start.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include "app/version.h"
#include "platform/environment.h"
#include "ui/tray_image.h"

namespace tqr::ui {

bool has_display() {
#if !defined(_WIN32) && !defined(__APPLE__)
  return platform::environment_variable("DISPLAY") ||
         platform::environment_variable("WAYLAND_DISPLAY") ||
         platform::environment_variable("QT_QPA_PLATFORM");
#else
  return true;
#endif
}

std::unique_ptr<QApplication> start_qt_application() {
  // QApplication keeps the references to its arguments for its whole life.
  static char name[] = "TarvokQuestRemote";
  static char* argv[] = {name, nullptr};
  static int argc = 1;
  auto qt = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(app::APP_NAME.data(), app::APP_NAME.size()));
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(tray_image())));
  // Message boxes over a hidden window, or before the first window opens,
  // must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);
  return qt;
}

}  // namespace tqr::ui
