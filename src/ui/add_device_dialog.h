#pragma once

#include <QDialog>
#include <map>
#include <optional>
#include <string>

#include "peers/device_store.h"

class QLineEdit;

namespace tqr::ui {

// "Add computer": name, address, port and pairing key; "Save & connect" saves
// the device (a refusal keeps the dialog open with its input), "Cancel" and
// Escape close it with nothing saved. Modal over its parent.
class AddDeviceDialog : public QDialog {
 public:
  AddDeviceDialog(QWidget* parent, peers::DeviceStore& store);

  // The device saved by "Save & connect"; empty otherwise.
  const std::optional<peers::DeviceProfile>& saved() const { return saved_; }

 private:
  void save();

  peers::DeviceStore& store_;
  std::map<std::string, QLineEdit*> edits_;
  std::optional<peers::DeviceProfile> saved_;
};

}  // namespace tqr::ui
