#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "ui/device_list.h"

class QFrame;
class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace tqr::ui {

// One row of the list as the page shows it.
struct DeviceRowView {
  DeviceEntry entry;
  bool saved = false;
  bool operator==(const DeviceRowView&) const = default;
};

// Everything the "Devices" page shows besides the search text.
struct DevicesView {
  std::vector<DeviceRowView> rows;
  std::vector<std::string> connected;  // lines under "CONNECTED TO THIS COMPUTER NOW"
  std::string warning;                 // the discovery warning; empty when none
  bool operator==(const DevicesView&) const = default;
};

// The "Devices" page: the search field and "+ Add device" in the header, the
// list card with one row per computer, the computers connected to this one
// now, the discovery warning and the note. A new view changes only what
// differs: unchanged rows stay the same widgets, and the scroll position,
// hover and focus stay where they were. Window thread.
class DevicesPage : public QWidget {
 public:
  struct Actions {
    std::function<void(const DeviceEntry&, DeviceAction)> open;  // the row's main button
    std::function<void(const DeviceEntry&)> pair_again, remove;
    std::function<void()> add_device;
    std::function<void(const QString&)> search_changed;
  };
  DevicesPage(const DevicesView& view, const QString& search, Actions actions);

  // Shows `view`; nothing happens when it equals the one on show.
  void show_view(const DevicesView& view);
  const DevicesView& view() const { return view_; }
  QLineEdit* search_field() const { return search_; }
  QScrollArea* scroll_area() const;

 private:
  void draw();
  QFrame* build_row(const DeviceRowView& row, bool first);

  Actions actions_;
  DevicesView view_;
  QLineEdit* search_ = nullptr;
  QFrame* list_card_ = nullptr;
  QLabel* warning_ = nullptr;
  // The rows on show, with what each was built from and whether it was first.
  struct ShownRow {
    DeviceRowView view;
    bool first = false;
    QPointer<QFrame> widget;
  };
  std::vector<ShownRow> shown_;
  std::vector<QPointer<QWidget>> extras_;  // connected lines and "No matching computer"
};

}  // namespace tqr::ui
