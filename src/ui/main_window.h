#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <string>

class QPushButton;
class QVBoxLayout;

namespace tqr::ui {

// The main window: the sidebar (title, the entries "Devices" and "This
// computer", the footer) beside the content area that holds the page on show.
// Its close box runs `on_close` instead of closing; the application decides
// what closing means (hide to the tray, or ask and exit without one).
class MainWindow : public QWidget {
 public:
  MainWindow();

  std::function<void()> on_close;
  // A sidebar entry was clicked: "devices" or "host".
  std::function<void(const std::string&)> on_navigate;

  // Puts `page` (which the window takes) in the content area in place of the
  // page on show, which goes, and marks the entry of `name`.
  void show_page(const std::string& name, QWidget* page);
  QWidget* page() const { return page_; }
  const std::string& page_name() const { return page_name_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QVBoxLayout* content_layout_ = nullptr;
  QWidget* content_ = nullptr;
  QPointer<QWidget> page_;
  std::string page_name_;
  std::map<std::string, QPointer<QPushButton>> nav_buttons_;
};

// The parts every page shares: the white header band (title at the left, an
// area for buttons at the right) and the scrolling body. `page` gets a
// vertical layout holding both; returns the body's layout.
QVBoxLayout* build_page_frame(QWidget* page, const QString& title, QWidget** right_area);

}  // namespace tqr::ui
