#include "ui/widgets.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>

#include "app/version.h"

namespace tqr::ui {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

QString app_name() {
  return QString::fromUtf8(app::APP_NAME.data(), app::APP_NAME.size());
}

QLabel* make_label(const QString& text, QWidget* parent, FontRole role, double points,
                   const char* color, const char* background, int pad_x, int pad_y) {
  auto* label = new QLabel(text, parent);
  label->setFont(ui_font(role, points));
  label->setStyleSheet(label_style(color, background, pad_x, pad_y));
  return label;
}

QLabel* caption(const QString& text, QWidget* parent, double points) {
  return make_label(text, parent, FontRole::semibold, points, colors::muted);
}

QFrame* card(QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QStringLiteral("card"));
  frame->setStyleSheet(QStringLiteral("#card { background: %1; border: 1px solid %2; }")
                           .arg(QLatin1String(colors::white), QLatin1String(colors::line)));
  return frame;
}

QFrame* grid_card(QGridLayout** grid, QWidget* parent) {
  auto* frame = card(parent);
  *grid = new QGridLayout(frame);
  (*grid)->setContentsMargins(22, 18, 22, 18);
  (*grid)->setColumnStretch(0, 1);  // the first column takes the spare width
  (*grid)->setVerticalSpacing(0);
  return frame;
}

void discard(QWidget* widget) {
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

void error_box(QWidget* parent, const std::string& message) {
  QMessageBox::critical(parent, app_name(), qs(message));
}

QMessageBox* notice_box(Notice kind, const std::string& message) {
  const auto icon = kind == Notice::error     ? QMessageBox::Critical
                    : kind == Notice::warning ? QMessageBox::Warning
                                              : QMessageBox::Information;
  auto* box = new QMessageBox(icon, app_name(), qs(message), QMessageBox::Ok);
  box->setObjectName(QStringLiteral("notice"));
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->show();
  box->raise();
  box->activateWindow();
  return box;
}

}  // namespace tqr::ui
