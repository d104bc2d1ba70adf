#pragma once

#include <chrono>
#include <memory>
#include <string>

// The kernel objects behind the single-instance guard (app/single_instance.h):
// a named lock whose existence marks a running copy, and a named show signal that
// a later start sets and the running copy waits on.
//
// Windows: a named mutex (never waited on or owned; its existence is the lock) and
// a named auto-reset event, both in the session's "Local\" namespace.
// Linux: an exclusive flock on "<name>.lock" and a FIFO "<name>.fifo" in the user's
// runtime folder (XDG_RUNTIME_DIR, else a private folder under /tmp), where <name>
// is the object name after its last backslash.
namespace tqr::platform {

// False where the system has no such objects ("none"): there is then no guard.
bool instance_guard_supported();

enum class ShowWait {
  signalled,  // the show signal was set (signals set since the last wait merge into one)
  timed_out,
  woken,  // wake() was called on this object
  failed,
};

class ShowSignal {
 public:
  // Creates or opens the named signal, initially not set. Throws std::system_error.
  explicit ShowSignal(const std::string& name);
  ~ShowSignal();
  ShowSignal(const ShowSignal&) = delete;
  ShowSignal& operator=(const ShowSignal&) = delete;

  // Sets the signal: it stays set until one wait, in whichever process, takes it.
  void set();
  // Waits up to `timeout` for the signal (taking it) or for wake().
  ShowWait wait(std::chrono::milliseconds timeout);
  // Ends the current and every later wait() of this object with `woken`. Private
  // to this object: no other process sees it, and it never sets the signal.
  // Safe to call from another thread while wait() runs.
  void wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class InstanceLock {
 public:
  // Creates or opens the named lock. Throws std::system_error.
  explicit InstanceLock(const std::string& name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // True when another copy held the lock already; this object then holds nothing
  // that keeps the other copy's lock alive after it exits.
  bool already_exists() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Finds the top-level window with exactly this title (any window class), shows it
// in its current size and place (ShowWindow command 5) and brings it to the
// foreground. Returns whether one was found; always false without a Windows desktop.
bool show_window_titled(const std::string& title);

}  // namespace tqr::platform
