#include "ui/viewer_seam.h"

#include <QMessageBox>

#include "app/version.h"

namespace tqr::ui {

// Viewer windows come with the viewer connection; until then the user is told
// plainly instead of the button doing nothing. The device is already saved.
void open_viewer(QWidget* main_window, peers::DeviceStore&, const peers::DeviceProfile& profile) {
  QMessageBox::information(
      main_window, QString::fromUtf8(app::APP_NAME.data(), app::APP_NAME.size()),
      QStringLiteral("%1 is saved, but viewer windows are not in this build yet.")
          .arg(QString::fromStdString(profile.name)));
}

}  // namespace tqr::ui
