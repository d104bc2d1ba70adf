#include "platform/single_instance.h"

#include <windows.h>

#include <system_error>

#include "platform/win32/wide_text.h"

namespace tqr::platform {

namespace {

constexpr int SHOW_COMMAND = 5;  // SW_SHOW: current size and place

}  // namespace

bool instance_guard_supported() {
  return true;
}

struct ShowSignal::Impl {
  HANDLE event = nullptr;  // the named auto-reset event shared with other copies
  HANDLE wake = nullptr;   // unnamed manual-reset event: close() of this copy only
};

ShowSignal::ShowSignal(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->event = CreateEventW(nullptr, FALSE, FALSE, win32::widen(name).c_str());
  if (impl_->event == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "Could not create the show-window event");
  }
  impl_->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl_->wake == nullptr) {
    const DWORD error = GetLastError();
    CloseHandle(impl_->event);
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "Could not create an event");
  }
}

ShowSignal::~ShowSignal() {
  CloseHandle(impl_->wake);
  CloseHandle(impl_->event);
}

void ShowSignal::set() {
  SetEvent(impl_->event);
}

ShowWait ShowSignal::wait(std::chrono::milliseconds timeout) {
  // The private wake event comes first: when both are set, the wake wins and the
  // shared show signal is left for whoever waits next.
  const HANDLE handles[2] = {impl_->wake, impl_->event};
  const DWORD ms = static_cast<DWORD>(timeout.count() < 0 ? 0 : timeout.count());
  const DWORD rc = WaitForMultipleObjects(2, handles, FALSE, ms);
  if (rc == WAIT_OBJECT_0) return ShowWait::woken;
  if (rc == WAIT_OBJECT_0 + 1) return ShowWait::signalled;
  if (rc == WAIT_TIMEOUT) return ShowWait::timed_out;
  return ShowWait::failed;
}

void ShowSignal::wake() {
  SetEvent(impl_->wake);
}

struct InstanceLock::Impl {
  HANDLE mutex = nullptr;
  bool already_exists = false;
};

InstanceLock::InstanceLock(const std::string& name) : impl_(std::make_unique<Impl>()) {
  const std::wstring wide = win32::widen(name);
  SetLastError(0);
  impl_->mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
  if (impl_->mutex == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "Could not create the single-instance mutex");
  }
  impl_->already_exists = GetLastError() == ERROR_ALREADY_EXISTS;
}

InstanceLock::~InstanceLock() {
  CloseHandle(impl_->mutex);
}

bool InstanceLock::already_exists() const {
  return impl_->already_exists;
}

bool show_window_titled(const std::string& title) {
  HWND window = FindWindowW(nullptr, win32::widen(title).c_str());
  if (window == nullptr) return false;
  ShowWindow(window, SHOW_COMMAND);
  SetForegroundWindow(window);
  return true;
}

}  // namespace tqr::platform
