#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/qt_events.h"

namespace tqr::test {

// Answers the application's modal dialogs in turn, as a person would: each time
// a modal dialog that was not answered yet comes up, the next step gets it.
class DialogScript {
 public:
  using Step = std::function<void(QWidget*)>;
  explicit DialogScript(std::vector<Step> steps);
  // How many steps have run.
  std::size_t answered() const { return next_; }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  QPointer<QWidget> last_;
  QTimer timer_;
};

}  // namespace tqr::test
