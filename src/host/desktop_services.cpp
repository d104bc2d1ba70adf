/*
 * Builds the desktop objects that connections share from a factory's functions, and passes input
 * events on one at a time.
 */
#include "host/desktop_services.h"

namespace tqr::host {

// input and clipboard are built from what injector and system_clipboard own, so those must stay
// declared first.
DesktopServices::DesktopServices(const DesktopFactory& factory)
    : injector(factory.injector()),
      system_clipboard(factory.clipboard()),
      input(*injector),
      clipboard(*system_clipboard),
      make_capturer(factory.capturer),
      make_changes(factory.changes) {}

void DesktopServices::inject(const protocol::InputEvent& event) {
  std::lock_guard lock(input_mutex_);
  input.inject(event);
}

}  // namespace tqr::host
