#pragma once

#include <memory>
#include <mutex>

#include "desktop/clipboard.h"
#include "desktop/input.h"
#include "platform/clipboard.h"
#include "platform/input.h"

namespace tqr::host {

// The host's hands on the desktop: input injection and the clipboard, shared by
// every connection. What each client already has of the clipboard is kept per
// connection (ClipboardEcho in client_tasks.h).
// Thread rule: `inject` and the clipboard calls block and run on worker threads.
struct DesktopServices {
  DesktopServices();

  // Injects one event; injections of different clients never overlap.
  void inject(const nlohmann::json& event);

  std::unique_ptr<platform::InputInjector> injector;
  std::unique_ptr<platform::SystemClipboard> system_clipboard;
  desktop::WindowsInput input;
  desktop::Clipboard clipboard;

 private:
  std::mutex input_mutex_;
};

}  // namespace tqr::host
