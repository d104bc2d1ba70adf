/*
 * Spins Qt's event loop in short slices until a condition holds or time runs out; run_events
 * passes a condition that stays false.
 */
#include "ui/qt_events.h"

#include <QApplication>
#include <QElapsedTimer>

namespace tqr::test {

bool wait_until(const std::function<bool()>& done, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return done();
}

void run_events(int ms) {
  wait_until([] { return false; }, ms);
}

}  // namespace tqr::test
