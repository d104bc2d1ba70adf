/*
 * Finds windows by running xwininfo and parsing its text. The tree comes as a flat list in output
 * order, with nesting kept only as indentation, so a window's descendants are the deeper entries
 * right after it. Each search takes a new snapshot and asks about visibility separately, as the
 * tree listing does not tell it.
 */
#include "support/x11/window_tree.h"

#include <cstdio>
#include <sstream>

#include "support/x11/xvfb.h"

namespace tqr::test {

std::vector<XWindow> window_tree() {
  std::string text;
  run_command("xwininfo -root -tree", &text);
  std::vector<XWindow> windows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find("0x");
    if (start == std::string::npos || line.find("(the root window)") != std::string::npos) continue;
    XWindow w;
    // The column where the id starts serves as depth; only comparisons between lines matter.
    w.depth = static_cast<int>(start);
    w.id = line.substr(start, line.find(' ', start) - start);
    const auto q1 = line.find('"');
    if (q1 != std::string::npos) w.name = line.substr(q1 + 1, line.find('"', q1 + 1) - q1 - 1);
    // "...  22x30+0+0  +1257+1": size, relative place, absolute place.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string geometry, absolute;
    rest >> geometry >> absolute;
    std::sscanf(geometry.c_str(), "%dx%d", &w.width, &w.height);
    // %d accepts a sign, so "+1257+1" splits into 1257 and 1.
    std::sscanf(absolute.c_str(), "%d%d", &w.x, &w.y);
    windows.push_back(w);
  }
  return windows;
}

bool viewable(const std::string& id) {
  std::string text;
  run_command("xwininfo -id " + id, &text);
  // IsViewable requires every ancestor to be mapped too, not just the window.
  return text.find("Map State: IsViewable") != std::string::npos;
}

std::optional<XWindow> docked_icon(const std::string& name) {
  const auto windows = window_tree();
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (windows[i].name != "panel") continue;
    // Stops at the first line no deeper than the panel, where its subtree ends. viewable() is
    // tested last because it runs another command.
    for (std::size_t j = i + 1; j < windows.size() && windows[j].depth > windows[i].depth; ++j)
      if ((name.empty() ? windows[j].width >= 16 && windows[j].height >= 16
                        : windows[j].name == name) &&
          viewable(windows[j].id))
        return windows[j];
  }
  return std::nullopt;
}

std::optional<XWindow> shown_window(const std::string& name, int min_width) {
  for (const auto& w : window_tree())
    if (w.name == name && w.width >= min_width && viewable(w.id)) return w;
  return std::nullopt;
}

bool tray_panel_up() {
  for (const auto& w : window_tree())
    if (w.name == "panel") return true;
  return false;
}

}  // namespace tqr::test
