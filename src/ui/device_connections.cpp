/*
 * Carries out what a device row asks for: pairing, connecting, removing, and keeping track of the
 * viewer windows this opens. The paths that connect first get a profile from the store, then meet
 * in open_saved, which opens the viewer, records it and reports the change through a hook. Once
 * close() has set closed_, open_saved opens nothing more, and delete_viewers() then destroys the
 * windows that are left.
 */
#include "ui/device_connections.h"

#include <QDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <utility>

#include "peers/device_store.h"
#include "ui/add_device_dialog.h"
#include "ui/viewer_seam.h"
#include "ui/viewer_window.h"
#include "ui/widgets.h"
#include "ui/window_places.h"

namespace tqr::ui {

DeviceConnections::DeviceConnections(peers::DeviceStore& store, const WindowPlaces& places,
                                     QWidget* parent, Hooks hooks)
    : store_(store), places_(places), parent_(parent), hooks_(std::move(hooks)) {}

std::vector<ViewerWindow*> DeviceConnections::viewers() const {
  std::vector<ViewerWindow*> open;
  // The list holds guarded pointers, which turn null when a window is destroyed elsewhere, so
  // stale entries are skipped here.
  for (const auto& viewer : viewers_)
    if (viewer && viewer->is_alive()) open.push_back(viewer.data());
  return open;
}

void DeviceConnections::close() {
  // Set before the viewers close, so a dialog that returns afterwards can't open a new one.
  closed_ = true;
  for (auto* viewer : viewers()) viewer->close_viewer();
}

void DeviceConnections::delete_viewers() {
  for (auto& viewer : viewers_)
    if (viewer) delete viewer.data();
  viewers_.clear();
}

bool DeviceConnections::ask(const QString& question) {
  return QMessageBox::question(parent_, app_name(), question, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void DeviceConnections::open(const DeviceEntry& entry, DeviceAction action) {
  switch (action) {
    case DeviceAction::open_host:
      hooks_.open_host();
      break;
    case DeviceAction::auto_connect:
      auto_connect(entry);
      break;
    case DeviceAction::connect_saved:
      // A profile removed since the row was drawn makes this a no-op.
      if (const auto profile = store_.get(entry.id)) open_saved(*profile);
      break;
    case DeviceAction::pair_and_connect:
      pair_and_connect(entry);
      break;
  }
}

void DeviceConnections::open_saved(const peers::DeviceProfile& profile) {
  if (closed_) return;
  if (auto* viewer = open_viewer(nullptr, store_, profile)) {
    // Entries of destroyed windows are dropped here, which keeps the list from growing with each
    // connection.
    std::erase_if(viewers_, [](const QPointer<ViewerWindow>& v) { return v.isNull(); });
    viewers_.push_back(viewer);
    places_.track_viewer(viewer);
  }
  // Runs even when no viewer opened, because the callers may have just changed the store.
  hooks_.saved_changed();
}

void DeviceConnections::pair_and_connect(const DeviceEntry& entry) {
  require_window_thread("DeviceConnections::pair_and_connect");
  bool ok = false;
  const QString key =
      QInputDialog::getText(parent_, QStringLiteral("Pair computer"),
                            qs(pairing_prompt(entry.name)), QLineEdit::Password, QString(), &ok);
  // The dialog runs its own event loop, so close() may have happened while it was up; closed_ is
  // therefore checked before the store is written. An empty key counts as cancelling.
  if (!ok || key.isEmpty() || closed_) return;
  peers::DeviceProfile profile;
  try {
    profile = store_.upsert(entry.id, entry.name, entry.host, entry.port, key.toStdString());
  } catch (const std::exception& failure) {
    error_box(parent_, failure.what());
    return;
  }
  open_saved(profile);
}

void DeviceConnections::pair_again(const DeviceEntry& entry) {
  // A new key replaces the pinned certificate too (upsert drops it): the next
  // connection pins the one it meets.
  DeviceEntry saved = entry;
  if (const auto profile = store_.get(entry.id)) {
    saved.name = profile->name;
    saved.host = profile->host;
    saved.port = profile->port;
  }
  pair_and_connect(saved);
}

void DeviceConnections::remove(const DeviceEntry& entry) {
  require_window_thread("DeviceConnections::remove");
  if (!ask(qs("Remove " + entry.name +
              " from your computers?\n\nIts saved pairing key and "
              "certificate are forgotten; connecting again needs its "
              "pairing key.")))
    return;
  try {
    store_.remove(entry.id);
  } catch (const std::exception& failure) {
    error_box(parent_, failure.what());
    return;
  }
  hooks_.saved_changed();
}

void DeviceConnections::auto_connect(const DeviceEntry& entry) {
  peers::DeviceProfile profile;
  try {
    // Needs no key from the user; the entry's stable_id goes to the store instead. If the store
    // throws, the box shows why and no viewer opens.
    profile = store_.upsert_auto(entry.id, entry.name, entry.host, entry.port, entry.stable_id);
  } catch (const std::exception& failure) {
    error_box(parent_, failure.what());
    return;
  }
  open_saved(profile);
}

void DeviceConnections::add_manual() {
  require_window_thread("DeviceConnections::add_manual");
  if (closed_ || !parent_) return;
  AddDeviceDialog dialog(parent_, store_);
  // closed_ is tested again because the application may have begun to exit while the dialog was
  // up.
  if (dialog.exec() != QDialog::Accepted || !dialog.saved() || closed_) return;
  const auto saved = *dialog.saved();
  open_saved(saved);
}

}  // namespace tqr::ui
