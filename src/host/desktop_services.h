#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/clipboard.h"
#include "desktop/input.h"
#include "platform/clipboard.h"
#include "platform/input.h"

namespace tqr::host {

// The host's hands on the desktop: input injection and the clipboard, shared by
// every connection, plus the host-wide clipboard echo state.
// Thread rule: `inject` and the clipboard calls block and run on worker threads;
// the echo state is touched only on the loop thread.
struct DesktopServices {
  DesktopServices();

  // Injects one event; injections of different clients never overlap.
  void inject(const nlohmann::json& event);

  std::unique_ptr<platform::InputInjector> injector;
  std::unique_ptr<platform::SystemClipboard> system_clipboard;
  desktop::WindowsInput input;
  desktop::Clipboard clipboard;

  // The last text put on the host's clipboard for a client, or sent to one.
  std::optional<std::string> clipboard_text;
  // SHA-256 (hex) of the last PNG put on the clipboard for a client, or sent to one.
  std::optional<std::string> clipboard_image_digest;

 private:
  std::mutex input_mutex_;
};

}  // namespace tqr::host
