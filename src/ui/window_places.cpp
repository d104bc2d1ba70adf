#include "ui/window_places.h"

#include <spdlog/spdlog.h>

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "app/file_bytes.h"
#include "app/json_file.h"
#include "app/text.h"
#include "ui/viewer_window.h"

namespace tqr::ui {

namespace {

// Where a window was, as [x, y, width, height].
std::vector<int> rect_of(const QWidget* window) {
  const QRect r =
      window->normalGeometry().isValid() ? window->normalGeometry() : window->geometry();
  return {r.x(), r.y(), r.width(), r.height()};
}

// Puts `window` where `rect` says, when a screen still shows its middle.
void place(QWidget* window, const nlohmann::ordered_json& rect) {
  if (!rect.is_array() || rect.size() != 4) return;
  for (const auto& v : rect)
    if (!v.is_number_integer()) return;
  const QRect r(rect[0].get<int>(), rect[1].get<int>(), rect[2].get<int>(), rect[3].get<int>());
  if (r.width() < window->minimumWidth() || r.height() < window->minimumHeight()) return;
  if (!QGuiApplication::screenAt(r.center())) return;
  window->setGeometry(r);
}

nlohmann::ordered_json read_places(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return nlohmann::ordered_json::object();
  try {
    auto document = nlohmann::ordered_json::parse(app::read_file_bytes(path));
    if (document.is_object()) return document;
  } catch (const std::exception& error) {
    spdlog::warn("Ignoring unreadable window positions {}: {}", app::path_to_utf8(path),
                 error.what());
  }
  return nlohmann::ordered_json::object();
}

// Each write reads the file anew and replaces it whole, so the main window's
// place and the viewers' never undo each other.
void write_places(const std::filesystem::path& path, const nlohmann::ordered_json& document) {
  try {
    app::atomic_json_write(path, document, app::TemporaryName::unique);
  } catch (const std::exception& error) {
    spdlog::warn("Could not save the window positions: {}", error.what());
  }
}

// Notes where each viewer window was when it hides or closes.
class ViewerWatch : public QObject {
 public:
  explicit ViewerWatch(std::filesystem::path file) : file_(std::move(file)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Hide && event->type() != QEvent::Close) return false;
    auto* viewer = dynamic_cast<ViewerWindow*>(watched);
    if (!viewer || viewer->isFullScreen()) return false;
    auto document = read_places(file_);
    if (!document["viewers"].is_object()) document["viewers"] = nlohmann::ordered_json::object();
    document["viewers"][viewer->profile().id] = rect_of(viewer);
    write_places(file_, document);
    return false;
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

WindowPlaces::WindowPlaces(std::filesystem::path file)
    : file_(std::move(file)), watch_(std::make_unique<ViewerWatch>(file_)) {}

WindowPlaces::~WindowPlaces() = default;

void WindowPlaces::restore_main(QWidget* window) const {
  const auto document = read_places(file_);
  if (document.contains("main")) place(window, document["main"]);
}

void WindowPlaces::remember_main(const QWidget* window) const {
  if (!window || !window->isVisible()) return;
  auto document = read_places(file_);
  document["main"] = rect_of(window);
  write_places(file_, document);
}

void WindowPlaces::track_viewer(ViewerWindow* viewer) const {
  viewer->installEventFilter(watch_.get());
  const auto document = read_places(file_);
  const auto viewers = document.find("viewers");
  if (viewers != document.end() && viewers->is_object() && viewers->contains(viewer->profile().id))
    place(viewer, (*viewers)[viewer->profile().id]);
}

}  // namespace tqr::ui
