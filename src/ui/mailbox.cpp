#include "ui/mailbox.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tqr::ui {

struct Mailbox::State {
  std::mutex mutex;
  // Queued work is addressed to this object: deleting it drops what is queued.
  QObject* receiver = nullptr;

  ~State() {
    // Never closed (an owner that forgot): the last copy may go on any thread.
    if (receiver) receiver->deleteLater();
  }
};

Mailbox::Mailbox() : state_(std::make_shared<State>()) {
  require_window_thread("Mailbox");
  state_->receiver = new QObject;
}

void Mailbox::post(std::function<void()> work, int delay_ms) const {
  // Under the lock: close() cannot delete the receiver while work is addressed to it.
  std::lock_guard lock(state_->mutex);
  QObject* target = state_->receiver;
  if (!target) return;
  QMetaObject::invokeMethod(
      target,
      [target, work = std::move(work), delay_ms] {
        if (delay_ms > 0)
          QTimer::singleShot(delay_ms, target, work);
        else
          work();
      },
      Qt::QueuedConnection);
}

void Mailbox::close() {
  require_window_thread("Mailbox::close");
  QObject* receiver = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    receiver = state_->receiver;
    state_->receiver = nullptr;
  }
  delete receiver;
}

bool Mailbox::is_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->receiver != nullptr;
}

void require_window_thread(const char* where) {
  const auto* application = QCoreApplication::instance();
  if (application && QThread::currentThread() == application->thread()) return;
  std::fprintf(stderr, "%s called outside the window thread\n", where);
  std::abort();
}

}  // namespace tqr::ui
