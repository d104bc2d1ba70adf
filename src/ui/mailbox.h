#pragma once

#include <functional>
#include <memory>

namespace tqr::ui {

// The one way from another thread (the host runner, a look-up, a viewer's
// session) to the window thread: work posted here runs there, in order. The
// window-side owner closes it when it goes; work posted after that, or still
// queued then, is dropped, so nothing reaches an object that no longer exists.
//
// Copies share one box: the owner keeps one and hands copies to the threads.
// Made and closed on the window thread; post from any thread.
class Mailbox {
 public:
  // Needs a QCoreApplication; call on the window thread.
  Mailbox();

  // Runs `work` on the window thread as soon as possible, or `delay_ms` later.
  void post(std::function<void()> work, int delay_ms = 0) const;
  // Drops what is queued and refuses what comes later. Window thread; safe to
  // repeat.
  void close();
  bool is_open() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Ends the program with a message naming `where` unless the caller runs on the
// window thread (the thread of the QCoreApplication): the entry points that
// touch widgets call it first, so a call from a wrong thread is found at once
// rather than as a rare crash.
void require_window_thread(const char* where);

}  // namespace tqr::ui
