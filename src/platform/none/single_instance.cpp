#include "platform/single_instance.h"

namespace tqr::platform {

// No kernel objects here: the guard is always acquired and nothing is signalled.
bool instance_guard_supported() {
  return false;
}

struct ShowSignal::Impl {};
ShowSignal::ShowSignal(const std::string&) : impl_(std::make_unique<Impl>()) {}
ShowSignal::~ShowSignal() = default;
void ShowSignal::set() {}
ShowWait ShowSignal::wait(std::chrono::milliseconds) {
  return ShowWait::failed;
}
void ShowSignal::wake() {}

struct InstanceLock::Impl {};
InstanceLock::InstanceLock(const std::string&) : impl_(std::make_unique<Impl>()) {}
InstanceLock::~InstanceLock() = default;
bool InstanceLock::already_exists() const {
  return false;
}

bool show_window_titled(const std::string&) {
  return false;
}

}  // namespace tqr::platform
