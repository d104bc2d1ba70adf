/*
 * Fetches the pairing key where the profile needs one, then creates and shows the viewer window,
 * whose constructor starts the session.
 */
#include "ui/viewer_seam.h"

#include <QMessageBox>

#include "app/version.h"
#include "ui/viewer_window.h"

namespace tqr::ui {

ViewerWindow* open_viewer(QWidget* main_window, peers::DeviceStore& store,
                          const peers::DeviceProfile& profile) {
  std::string key;
  // Tailscale mode proves the peer by its node; only pairing needs the key.
  if (profile.auth_mode.empty() || profile.auth_mode == "pairing") {
    try {
      key = store.pairing_key(profile);
    } catch (const std::exception& e) {
      QMessageBox::critical(main_window,
                            QString::fromUtf8(app::APP_NAME.data(), app::APP_NAME.size()),
                            QString::fromUtf8(e.what()));
      return nullptr;
    }
  }
  // The window deletes itself when closed, so callers that keep the pointer need a QPointer.
  auto* window = new ViewerWindow(main_window, store, profile, std::move(key));
  window->show();
  return window;
}

}  // namespace tqr::ui
