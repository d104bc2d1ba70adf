#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "desktop/clipboard.h"
#include "desktop/input.h"
#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/screen.h"

namespace tqr::host {

// How a host gets its hands on a desktop: the system's pieces by default;
// tests that are about the protocol rather than the desktop hand in fakes
// (tests/support/fake_desktop.h) and need no display.
struct DesktopFactory {
  std::function<std::unique_ptr<platform::InputInjector>()> injector =
      &platform::InputInjector::create;
  std::function<std::unique_ptr<platform::SystemClipboard>()> clipboard =
      &platform::SystemClipboard::create;
  // One capturer per JPEG stream or H.264 picture feed (it keeps its display
  // connection and buffers).
  std::function<std::unique_ptr<platform::ScreenCapturer>()> capturer =
      &platform::ScreenCapturer::create;
  // What tells each JPEG stream (and H.264 picture feed) that the screen
  // changed; empty, or a null result, leaves streams grabbing on their ticks.
  std::function<std::unique_ptr<platform::ScreenChanges>(std::function<void()>)> changes =
      &platform::ScreenChanges::create;
};

// The host's hands on the desktop: input injection, the clipboard and screen
// capture, shared by every connection. What each client already has of the
// clipboard is kept per connection (ClipboardEcho in client_tasks.h).
// Thread rule: `inject`, the clipboard calls and the capturers block and run
// on worker threads; injections of different clients never overlap.
struct DesktopServices {
  explicit DesktopServices(const DesktopFactory& factory = {});

  void inject(const protocol::InputEvent& event);

  std::unique_ptr<platform::InputInjector> injector;
  std::unique_ptr<platform::SystemClipboard> system_clipboard;
  desktop::InputDispatcher input;
  desktop::Clipboard clipboard;
  std::function<std::unique_ptr<platform::ScreenCapturer>()> make_capturer;
  std::function<std::unique_ptr<platform::ScreenChanges>(std::function<void()>)> make_changes;

 private:
  std::mutex input_mutex_;
};

}  // namespace tqr::host
