#pragma once

#include <filesystem>
#include <memory>

class QObject;
class QWidget;

namespace tqr::ui {

class ViewerWindow;

// Where the main window and each computer's viewer window were, kept in one
// file ("windows.json" in the configuration folder), so a window opens where it
// was left, unless no screen shows that place any more (a monitor gone since).
// Window thread.
class WindowPlaces {
 public:
  explicit WindowPlaces(std::filesystem::path file);
  ~WindowPlaces();
  WindowPlaces(const WindowPlaces&) = delete;
  WindowPlaces& operator=(const WindowPlaces&) = delete;

  void restore_main(QWidget* window) const;
  // Notes where the main window is, while it is on show.
  void remember_main(const QWidget* window) const;
  // Places a new viewer window where that computer's last one was, and notes
  // where it is each time it hides or closes (full screen is not a place).
  void track_viewer(ViewerWindow* viewer) const;

 private:
  std::filesystem::path file_;
  std::unique_ptr<QObject> watch_;
};

}  // namespace tqr::ui
