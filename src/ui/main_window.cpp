/*
 * Builds the application's frame window, a fixed sidebar beside a content area, and swaps pages in
 * and out of that area. The constructor lays out both halves once; after that a page enters
 * through show_page, which also restyles the sidebar entries to match. The window takes no
 * decisions itself: clicks and the close box go out through on_navigate and on_close, and nothing
 * happens while these are unset. build_page_frame does not depend on the window; it gives a page
 * its header and scrolling body.
 */
#include "ui/main_window.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/version.h"
#include "ui/widgets.h"

namespace tqr::ui {

MainWindow::MainWindow() {
  setWindowTitle(app_name());
  resize(1050, 690);
  setMinimumSize(900, 600);
  setObjectName(QStringLiteral("main_window"));
  // The selector matches the object name set above, which keeps the background from being applied
  // to the child widgets as well.
  setStyleSheet(QStringLiteral("#main_window { background: %1; }").arg(colors::bg));
  // A plain QWidget subclass paints its style sheet background only with this attribute set.
  setAttribute(Qt::WA_StyledBackground);

  auto* shell = new QHBoxLayout(this);
  shell->setContentsMargins(0, 0, 0, 0);
  shell->setSpacing(0);
  auto* sidebar = new QWidget(this);
  sidebar->setObjectName(QStringLiteral("sidebar"));
  sidebar->setFixedWidth(220);
  sidebar->setAttribute(Qt::WA_StyledBackground);
  sidebar->setStyleSheet(QStringLiteral("#sidebar { background: %1; }").arg(colors::side));
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(0, 0, 0, 18);
  side->setSpacing(0);
  auto* title =
      make_label(QStringLiteral("Tarvok Remote"), sidebar, FontRole::semibold, 20, colors::white);
  // Padding rather than contents margins: the style sheet's box model replaces
  // a label's contents margins when the font changes.
  title->setStyleSheet(label_style(colors::white) +
                       QStringLiteral(" padding: 26px 0px 34px 22px;"));
  // Where "Segoe UI" is missing the stand-in family is wider: shrink the title
  // until it fits the sidebar rather than cutting it.
  QFont title_font = title->font();
  // The limit is 220 - 22 - 8 = 190 pixels: the sidebar's width less the title's left padding and
  // 8 pixels to spare. The loop goes down a point at a time from 20 and stops at 12 even if the
  // text is still too wide, so it cannot run on.
  while (QFontMetrics(title_font).horizontalAdvance(title->text()) > 220 - 22 - 8 &&
         title_font.pointSizeF() > 12)
    title_font.setPointSizeF(title_font.pointSizeF() - 1);
  title->setFont(title_font);
  side->addWidget(title);
  const std::pair<const char*, const char*> pages[] = {{"devices", "Devices"},
                                                       {"host", "This computer"}};
  for (const auto& [page, text] : pages) {
    auto* entry = new QPushButton(QString::fromUtf8(text), sidebar);
    entry->setObjectName(QStringLiteral("nav_") + QString::fromUtf8(page));
    entry->setFlat(true);
    entry->setCursor(Qt::PointingHandCursor);
    entry->setFont(ui_font(FontRole::semibold, 11));
    const std::string name = page;
    // on_navigate is read at the click, not here, so the owner can set or change it after
    // construction.
    QObject::connect(entry, &QPushButton::clicked, this, [this, name] {
      if (on_navigate) on_navigate(name);
    });
    nav_buttons_[page] = entry;
    side->addWidget(entry);
  }
  side->addStretch(1);
  auto* note = make_label(QStringLiteral("Private via Tailscale"), sidebar, FontRole::semibold, 9,
                          colors::sidebar_note);
  note->setContentsMargins(18, 0, 18, 3);
  side->addWidget(note);
  auto* version = make_label(QStringLiteral("v%1").arg(QString::fromUtf8(app::HOST_VERSION.data(),
                                                                         app::HOST_VERSION.size())),
                             sidebar, FontRole::plain, 8, colors::sidebar_version);
  version->setContentsMargins(18, 0, 18, 0);
  side->addWidget(version);
  shell->addWidget(sidebar);

  content_ = new QWidget(this);
  content_->setObjectName(QStringLiteral("content"));
  content_->setAttribute(Qt::WA_StyledBackground);
  content_->setStyleSheet(QStringLiteral("#content { background: %1; }").arg(colors::bg));
  content_layout_ = new QVBoxLayout(content_);
  content_layout_->setContentsMargins(0, 0, 0, 0);
  content_layout_->setSpacing(0);
  shell->addWidget(content_, 1);
}

// `page` must be a widget other than the one on show, since that one is discarded before the new
// one is placed. A name without a sidebar entry is kept in page_name_ and leaves every entry
// unmarked.
void MainWindow::show_page(const std::string& name, QWidget* page) {
  // The old page may be the one whose button is being handled: it goes later.
  if (page_) discard(page_);
  page_ = page;
  page_name_ = name;
  page->setParent(content_);
  content_layout_->addWidget(page, 1);
  page->show();
  for (auto& [entry_name, entry] : nav_buttons_) {
    if (!entry) continue;
    const bool active = entry_name == name;
    entry->setProperty("active", active);
    // The active entry has the same colour for its hover state, so it does not change under the
    // pointer.
    entry->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: none; text-align: left;"
                       " padding: 13px 24px; }"
                       " QPushButton:hover { background: %3; }")
            .arg(QLatin1String(colors::white),
                 QLatin1String(active ? colors::active : colors::side),
                 QLatin1String(active ? colors::active : colors::nav_hover)));
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // An accepted close event would hide the window by itself; ignored, it leaves the outcome to the
  // callback.
  event->ignore();
  if (on_close) on_close();
}

// `page` must not have a layout yet, and `right_area` must not be null, as it is written without a
// test.
QVBoxLayout* build_page_frame(QWidget* page, const QString& title, QWidget** right_area) {
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget(page);
  header->setObjectName(QStringLiteral("page_header"));
  header->setAttribute(Qt::WA_StyledBackground);
  header->setStyleSheet(QStringLiteral("#page_header { background: %1; }").arg(colors::white));
  header->setFixedHeight(88);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(30, 22, 30, 22);
  auto* label = make_label(title, header, FontRole::semibold, 23, colors::ink);
  label->setObjectName(QStringLiteral("page_title"));
  row->addWidget(label);
  row->addStretch(1);
  auto* right = new QWidget(header);
  auto* right_row = new QHBoxLayout(right);
  right_row->setContentsMargins(0, 0, 0, 0);
  right_row->setSpacing(4);
  row->addWidget(right);
  *right_area = right;
  column->addWidget(header);

  auto* scroll = new QScrollArea(page);
  scroll->setObjectName(QStringLiteral("page_scroll"));
  // Lets the body follow the width of the viewport; otherwise it would keep its own size and
  // word-wrapped labels would not adapt.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Made without a parent because setWidget below hands it to the scroll area, which then owns it.
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("page_body"));
  body->setAttribute(Qt::WA_StyledBackground);
  body->setStyleSheet(QStringLiteral("#page_body { background: %1; }").arg(colors::bg));
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(28, 22, 28, 22);
  layout->setSpacing(0);
  scroll->setWidget(body);
  column->addWidget(scroll, 1);
  return layout;
}

}  // namespace tqr::ui
