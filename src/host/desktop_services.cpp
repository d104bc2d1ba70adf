#include "host/desktop_services.h"

namespace tqr::host {

DesktopServices::DesktopServices()
    : injector(platform::InputInjector::create()),
      system_clipboard(platform::SystemClipboard::create()),
      input(*injector),
      clipboard(*system_clipboard) {}

void DesktopServices::inject(const nlohmann::json& event) {
  std::lock_guard lock(input_mutex_);
  input.dispatch(event);
}

}  // namespace tqr::host
