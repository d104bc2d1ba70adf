#include "ui/qt_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <memory>

#include "ui/viewer_window.h"

namespace tqr::test {

namespace {

// One QApplication for the whole test program, on Qt's offscreen platform: the
// widgets are real, nothing needs a display.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "ui_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  // Closed viewer windows destroy their sessions on threads of their own;
  // what they own must be gone before the leak check at exit.
  void TearDown() override {
    tqr::ui::wait_for_closed_viewers(std::chrono::seconds(10));
    app_.reset();
  }

 private:
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

DialogScript::DialogScript(std::vector<Step> steps) : steps_(std::move(steps)) {
  timer_.setInterval(10);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (!dialog || dialog == last_ || next_ >= steps_.size()) return;
    last_ = dialog;
    Step step = steps_[next_++];
    // Run the answer from the event loop, so that a dialog it opens in turn
    // does not nest inside this timer's call.
    QPointer<QWidget> target = dialog;
    QTimer::singleShot(0, dialog, [target, step] {
      if (target) step(target);
    });
  });
  timer_.start();
}

}  // namespace tqr::test
