/*
 * Builds the page's fixed parts once and refills the list card whenever the view or the search
 * text changes. Both show_view() and an edit of the search field end in draw(), which reads view_
 * and the field, reuses rows whose content is unchanged and makes the rest anew. Clicks leave the
 * page through the callbacks in actions_; the page itself changes no device.
 */
#include "ui/devices_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/main_window.h"
#include "ui/widgets.h"

namespace tqr::ui {

DevicesPage::DevicesPage(const DevicesView& view, const QString& search, Actions actions)
    : actions_(std::move(actions)) {
  setObjectName(QStringLiteral("devices_page"));
  QWidget* right = nullptr;
  // Returns the layout for the page's content and sets `right` to the header widget that takes the
  // search field and the add button.
  QVBoxLayout* body = build_page_frame(this, QStringLiteral("Devices"), &right);
  search_ = new QLineEdit(right);
  search_->setObjectName(QStringLiteral("search"));
  search_->setFont(ui_font(FontRole::plain, 10));
  search_->setPlaceholderText(QStringLiteral("Search"));
  search_->setMinimumWidth(220);
  search_->setClearButtonEnabled(true);
  search_->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid "
                                        "%3; padding: 3px 6px; }")
                             .arg(QLatin1String(colors::white), QLatin1String(colors::ink),
                                  QLatin1String(colors::line)));
  // Set before textChanged is connected, so restoring an earlier search neither reports a change
  // nor draws before view_ is filled.
  search_->setText(search);
  right->layout()->addWidget(search_);
  auto* add = button(
      right, QStringLiteral("+ Add device"), [this] { actions_.add_device(); }, true);
  add->setObjectName(QStringLiteral("add_device"));
  right->layout()->addWidget(add);

  auto* mine = caption(QStringLiteral("MY COMPUTERS"), nullptr);
  mine->setContentsMargins(0, 0, 0, 7);
  body->addWidget(mine);
  list_card_ = card();
  // draw() casts the card's layout back to QVBoxLayout, so it must stay of this type.
  auto* list = new QVBoxLayout(list_card_);
  list->setContentsMargins(1, 1, 1, 1);
  list->setSpacing(0);
  body->addWidget(list_card_);

  warning_ = new QLabel;
  warning_->setObjectName(QStringLiteral("discovery_warning"));
  warning_->setFont(ui_font(FontRole::plain, 9));
  warning_->setWordWrap(true);
  // The warning can contain the look-up's own error text, which must not be read as markup.
  warning_->setTextFormat(Qt::PlainText);
  warning_->setStyleSheet(
      QStringLiteral("QLabel { color: #6b5300; background: #fdf3d6;"
                     " border: 1px solid #e0c980; padding: 10px 14px; margin-top: 12px; }"));
  body->addWidget(warning_);

  auto* hint = make_label(
      QStringLiteral(
          "Windows computers are discovered automatically through your private Tailscale "
          "network. Open several computers at once, then move each independent window "
          "to the monitor you want."),
      nullptr, FontRole::plain, 9, colors::muted);
  hint->setWordWrap(true);
  hint->setContentsMargins(0, 12, 0, 12);
  body->addWidget(hint);
  body->addStretch(1);

  QObject::connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Only this callback may be left empty; the others are called without a test, so the owner has
    // to set them.
    if (actions_.search_changed) actions_.search_changed(text);
    draw();
  });
  // Not done through show_view(): an empty view equals the default view_, so that would return
  // early, leaving the warning label unhidden and "No matching computer" undrawn.
  view_ = view;
  warning_->setText(qs(view_.warning));
  warning_->setVisible(!view_.warning.empty());
  draw();
}

QScrollArea* DevicesPage::scroll_area() const {
  // Found by object name, so renaming the scroll area makes this return null.
  return findChild<QScrollArea*>(QStringLiteral("page_scroll"));
}

void DevicesPage::show_view(const DevicesView& view) {
  if (view == view_) return;
  // The old rows can still be compared after this, because shown_ holds its own copies of what
  // they were built from.
  view_ = view;
  warning_->setText(qs(view_.warning));
  warning_->setVisible(!view_.warning.empty());
  draw();
}

void DevicesPage::draw() {
  // Deleting the layout items frees only the places in the layout; the row widgets stay children
  // of the card and can be added again.
  auto* list = static_cast<QVBoxLayout*>(list_card_->layout());
  while (auto* item = list->takeAt(0)) delete item;
  for (auto& extra : extras_)
    if (extra) discard(extra);
  extras_.clear();

  // Rows built from the same view in the same place are kept as they are.
  std::vector<ShownRow> kept;
  // True until a row passes the search. It decides the top border, whether an old row fits, and at
  // the end whether nothing matched.
  bool first = true;
  const std::string search = search_->text().toStdString();
  for (const auto& row : view_.rows) {
    if (!entry_matches(row.entry, search)) continue;
    QPointer<QFrame> widget;
    for (auto& old : shown_) {
      // The border is fixed when a row is built, so its place counts as well. With rows A, B and
      // C, a search that hides A rebuilds B, now first and without a border, while C is kept.
      if (old.widget && old.first == first && old.view == row) {
        widget = old.widget;
        // Marks the row as taken, so an equal second row cannot claim the same widget and the
        // clean-up below does not discard it.
        old.widget = nullptr;
        break;
      }
    }
    if (!widget) widget = build_row(row, first);
    list->addWidget(widget);
    // Children in the order shown, as a new page would have them (focus
    // order, and what a screen reader walks through).
    widget->raise();
    kept.push_back({row, first, widget});
    first = false;
  }
  // What still has a widget here was filtered out, changed or is gone from the view.
  for (auto& old : shown_)
    if (old.widget) discard(old.widget);
  shown_ = std::move(kept);

  // The search does not filter these lines; they are shown even when no row matches.
  if (!view_.connected.empty()) {
    auto* separator = new QFrame(list_card_);
    separator->setFixedHeight(1);
    separator->setStyleSheet(QStringLiteral("background: %1;").arg(colors::line));
    list->addWidget(separator);
    extras_.push_back(separator);
    auto* heading = caption(QStringLiteral("  CONNECTED TO THIS COMPUTER NOW"), list_card_, 8);
    heading->setContentsMargins(18, 12, 0, 2);
    list->addWidget(heading);
    extras_.push_back(heading);
    for (const auto& connected : view_.connected) {
      auto* line = new QWidget(list_card_);
      line->setObjectName(QStringLiteral("connected_client"));
      auto* line_row = new QHBoxLayout(line);
      line_row->setContentsMargins(18, 0, 0, 8);
      line_row->setSpacing(8);
      line_row->addWidget(
          make_label(QStringLiteral("\u25CF"), line, FontRole::plain, 10, colors::green));
      auto* text = make_label(qs(connected), line, FontRole::plain, 9, colors::ink);
      text->setObjectName(QStringLiteral("connected_text"));
      text->setTextFormat(Qt::PlainText);
      line_row->addWidget(text);
      line_row->addStretch(1);
      list->addWidget(line);
      extras_.push_back(line);
    }
  }
  // Also reached when the view has no rows at all, whatever the search text.
  if (first) {
    auto* none = make_label(QStringLiteral("No matching computer"), list_card_, FontRole::plain, 10,
                            colors::muted);
    none->setObjectName(QStringLiteral("no_match"));
    none->setAlignment(Qt::AlignCenter);
    none->setContentsMargins(0, 24, 0, 24);
    list->addWidget(none);
    extras_.push_back(none);
  }
}

// A row is never updated after this: draw() replaces it when its entry, its saved flag or its
// being first changes. Everything below may therefore be fixed at build time.
QFrame* DevicesPage::build_row(const DeviceRowView& view, bool first) {
  const DeviceEntry& entry = view.entry;
  auto* row = new QFrame(list_card_);
  row->setObjectName(QStringLiteral("device_row"));
  row->setFixedHeight(76);
  // The selector limits the background and border to the row itself; a bare style would be
  // inherited by the labels and buttons inside.
  row->setStyleSheet(
      QStringLiteral("#device_row { background: %1; border: none; %2 }")
          .arg(QLatin1String(colors::white),
               first ? QString() : QStringLiteral("border-top: 1px solid %1;").arg(colors::line)));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(18, 13, 16, 13);
  layout->setSpacing(0);
  auto* badge = make_label(QStringLiteral("PC"), row, FontRole::semibold, 9, colors::white,
                           entry.online ? colors::teal : "#8996a8");
  badge->setObjectName(QStringLiteral("row_badge"));
  badge->setAlignment(Qt::AlignCenter);
  badge->setFixedSize(40, 40);
  layout->addWidget(badge, 0, Qt::AlignVCenter);
  layout->addSpacing(13);

  auto* text = new QWidget(row);
  auto* lines = new QVBoxLayout(text);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(3);
  auto* title_line = new QHBoxLayout;
  title_line->setSpacing(8);
  auto* name = make_label(qs(entry.name), text, FontRole::semibold, 11, colors::ink);
  name->setObjectName(QStringLiteral("row_name"));
  // Device names are shown literally, so a name with angle brackets is not turned into markup.
  name->setTextFormat(Qt::PlainText);
  title_line->addWidget(name);
  if (entry.self) {
    auto* tag = make_label(QStringLiteral("  This device  "), text, FontRole::semibold, 8,
                           colors::active, "#e8f0fb");
    tag->setObjectName(QStringLiteral("row_tag"));
    title_line->addWidget(tag);
  }
  title_line->addStretch(1);
  lines->addLayout(title_line);
  auto* detail =
      make_label(qs(device_detail(entry, view.saved)), text, FontRole::plain, 9, colors::muted);
  detail->setObjectName(QStringLiteral("row_detail"));
  detail->setTextFormat(Qt::PlainText);
  lines->addWidget(detail);
  // The stretch gives the text all spare width, which keeps the pill and buttons at the right
  // edge.
  layout->addWidget(text, 1);

  auto* pill = make_label(entry.online ? QStringLiteral("Online") : QStringLiteral("Offline"), row,
                          FontRole::semibold, 9, entry.online ? colors::green : colors::muted,
                          entry.online ? "#eaf8ef" : "#edf1f5", 10, 4);
  pill->setObjectName(QStringLiteral("row_pill"));
  layout->addSpacing(12);
  layout->addWidget(pill, 0, Qt::AlignVCenter);
  layout->addSpacing(2);

  // The handlers copy the entry, because a kept row outlives the view it was built from:
  // show_view() overwrites view_ and with it the object `entry` refers to.
  if (offers_pair_again(entry, view.saved)) {
    auto* again =
        button(row, QStringLiteral("Pair again"), [this, entry] { actions_.pair_again(entry); });
    again->setObjectName(QStringLiteral("row_pair_again"));
    auto* remove = button(row, QStringLiteral("Remove"), [this, entry] { actions_.remove(entry); });
    remove->setObjectName(QStringLiteral("row_remove"));
    layout->addSpacing(6);
    layout->addWidget(again, 0, Qt::AlignVCenter);
    layout->addWidget(remove, 0, Qt::AlignVCenter);
  }

  // Chosen once and used for both label and click, so the button does what it says. For example,
  // an unsaved peer without auto-authentication gets "Pair & connect"; once saved, its row is
  // rebuilt with "Connect".
  const DeviceAction action = choose_device_action(entry, view.saved);
  auto* choice = button(
      row, qs(action_label(action)), [this, entry, action] { actions_.open(entry, action); },
      action != DeviceAction::open_host);
  choice->setObjectName(QStringLiteral("row_button"));
  layout->addWidget(choice, 0, Qt::AlignVCenter);
  return row;
}

}  // namespace tqr::ui
