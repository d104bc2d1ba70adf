#include "ui/add_device_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/device_list.h"
#include "ui/widgets.h"

namespace tqr::ui {

AddDeviceDialog::AddDeviceDialog(QWidget* parent, peers::DeviceStore& store)
    : QDialog(parent), store_(store) {
  setObjectName(QStringLiteral("add_computer"));
  setWindowTitle(QStringLiteral("Add computer"));
  setFixedSize(460, 365);
  setModal(true);
  setStyleSheet(QStringLiteral("#add_computer { background: %1; }").arg(colors::white));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(26, 22, 26, 16);
  layout->setSpacing(0);
  auto* heading =
      make_label(QStringLiteral("Add private computer"), this, FontRole::semibold, 17, colors::ink);
  heading->setContentsMargins(0, 0, 0, 8);
  layout->addWidget(heading);
  const struct {
    const char* caption;
    const char* name;
    const char* initial;
    bool secret;
  } fields[] = {{"Computer name", "name", "", false},
                {"MagicDNS or Tailscale IP", "host", "", false},
                {"Port", "port", "45830", false},
                {"Pairing key", "key", "", true}};
  for (const auto& field : fields) {
    auto* label =
        make_label(QString::fromUtf8(field.caption), this, FontRole::plain, 9, colors::muted);
    label->setContentsMargins(0, 7, 0, 2);
    layout->addWidget(label);
    auto* edit = new QLineEdit(QString::fromUtf8(field.initial), this);
    edit->setObjectName(QString::fromUtf8(field.name));
    edit->setFont(ui_font(FontRole::plain, 10));
    edit->setStyleSheet(
        QStringLiteral("QLineEdit { border: 1px solid %1; padding: 3px 4px; }").arg(colors::line));
    if (field.secret) edit->setEchoMode(QLineEdit::Password);
    layout->addWidget(edit);
    edits_[field.name] = edit;
  }
  layout->addStretch(1);
  auto* cancel = button(this, QStringLiteral("Cancel"), [this] { reject(); });
  cancel->setObjectName(QStringLiteral("cancel"));
  auto* save_button = button(
      this, QStringLiteral("Save & connect"), [this] { save(); }, true);
  save_button->setObjectName(QStringLiteral("save"));
  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(0, 16, 0, 0);
  bottom->setSpacing(8);
  bottom->addStretch(1);
  bottom->addWidget(cancel);
  bottom->addWidget(save_button);
  layout->addLayout(bottom);
}

void AddDeviceDialog::save() {
  try {
    const auto device = read_manual_device(
        edits_["name"]->text().toStdString(), edits_["host"]->text().toStdString(),
        edits_["port"]->text().toStdString(), edits_["key"]->text().toStdString());
    saved_ = store_.upsert(device.id, device.name, device.host, device.port, device.key);
  } catch (const std::exception& failure) {
    error_box(this, failure.what());
    return;
  }
  accept();
}

}  // namespace tqr::ui
