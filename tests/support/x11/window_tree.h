#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The windows of the current X display as `xwininfo` lists them: what a
// program shows, whatever toolkit (or Wine) drew it.
namespace tqr::test {

struct XWindow {
  std::string id;
  std::string name;
  int depth = 0;                            // indentation: deeper lines are children
  int x = 0, y = 0, width = 0, height = 0;  // absolute position and size
};

std::vector<XWindow> window_tree();
bool viewable(const std::string& id);
// A viewable window called `name` embedded in trayer's panel: a tray icon.
// Wine's tray icons have no name: an empty `name` takes any icon-sized window.
std::optional<XWindow> docked_icon(const std::string& name);
// A viewable window called `name` at least `min_width` wide.
std::optional<XWindow> shown_window(const std::string& name, int min_width = 0);
// Whether trayer's panel is up.
bool tray_panel_up();

// Calls `probe` every 100 ms until it returns something true or `limit` passes;
// returns its last answer.
template <class F>
auto wait_for(F probe, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto result = probe();
  while (!result && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    result = probe();
  }
  return result;
}

}  // namespace tqr::test
