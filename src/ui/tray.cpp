/*
 * Puts the tray icon and its menu on screen and turns clicks on them into calls to the callbacks
 * in actions_. Each connection uses receiver_ as its context object, so deleting that one object
 * cuts them all. The status entry is a disabled menu item whose text is fetched again whenever the
 * menu is about to open.
 */
#include "ui/tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "ui/tray_image.h"
#include "ui/tray_text.h"
#include "ui/widgets.h"

namespace tqr::ui {

bool Tray::available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

// The action callbacks are called without a check, so they must be set; only status may be empty.
Tray::Tray(Actions actions) : actions_(std::move(actions)), receiver_(new QObject) {
  icon_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(tray_image())));
  icon_->setObjectName(QStringLiteral("TarvokQuestRemoteHost"));
  icon_->setToolTip(app_name());
  menu_ = new QMenu;
  auto* open = menu_->addAction(QStringLiteral("Open Tarvok Remote"));
  QObject::connect(open, &QAction::triggered, receiver_, [this] { actions_.open(); });
  // The default item: shown first and in bold, and what activating the icon runs.
  QFont bold = open->font();
  bold.setBold(true);
  open->setFont(bold);
  status_ = menu_->addAction(QString());
  status_->setEnabled(false);
  refresh();
  menu_->addSeparator();
  // Pointers into actions_ stay valid because a Tray can't be copied or moved.
  const std::pair<const char*, std::function<void()>*> host_items[] = {
      {"Start host", &actions_.start},
      {"Stop host", &actions_.stop},
      {"Restart host", &actions_.restart},
  };
  for (const auto& [text, action] : host_items)
    QObject::connect(menu_->addAction(QString::fromUtf8(text)), &QAction::triggered, receiver_,
                     [action] { (*action)(); });
  menu_->addSeparator();
  QObject::connect(menu_->addAction(QStringLiteral("Exit")), &QAction::triggered, receiver_,
                   [this] { actions_.exit(); });
  QObject::connect(menu_, &QMenu::aboutToShow, receiver_, [this] { refresh(); });
  // The icon doesn't take ownership of the menu, so the destructor deletes both.
  icon_->setContextMenu(menu_);
  QObject::connect(
      icon_, &QSystemTrayIcon::activated, receiver_,
      [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
          actions_.open();
      });
  icon_->show();
}

Tray::~Tray() {
  // Goes first: the connected lambdas reach into this object and must not run during teardown.
  delete receiver_;
  delete icon_;
  delete menu_;
}

void Tray::refresh() {
  if (status_ && actions_.status) status_->setText(qs(actions_.status()));
}

void Tray::set_tooltip(const std::string& status) {
  icon_->setToolTip(qs(tray_tooltip(status)));
}

void Tray::hide() {
  icon_->hide();
}

}  // namespace tqr::ui
