#pragma once

#include <QImage>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/device_store.h"
#include "ui/mailbox.h"
#include "ui/viewer_input.h"

class QLabel;
class QPainter;

namespace tqr::viewer {
class RemoteClientSession;
struct ViewerFrame;
}  // namespace tqr::viewer

namespace tqr::ui {

class PictureSlot;
class ViewerCanvas;

// Paints one picture as the canvas shows it: the background, then `photo`
// scaled bilinearly into `rect` by the painter (no scaled copy is made).
void draw_picture(QPainter& painter, const QRect& canvas, const QImage& photo,
                  const PictureRect& rect);

// Waits until the sessions of every closed viewer window are destroyed (their
// TLS connections closed, their threads ended), at most `limit`; false when
// some are still going. For the end of the program.
bool wait_for_closed_viewers(std::chrono::milliseconds limit);

// One remote computer's desktop in a window of its own: the toolbar (name,
// status line, "Disconnect", "Fullscreen", "Send files", round-trip label) over
// the canvas that shows the newest picture and forwards pointer, buttons, wheel
// and keys. Owns one RemoteClientSession, started at construction.
//
// Pictures arrive on the session's threads into a one-image slot; the first
// picture into an empty slot posts one paint to this thread, so a slow window
// drops pictures instead of queuing them and an idle one does no work at all.
class ViewerWindow : public QWidget {
 public:
  ViewerWindow(QWidget* owner, peers::DeviceStore& store, peers::DeviceProfile profile,
               std::string pairing_key);
  ~ViewerWindow() override;

  // "Disconnect" and the close box: the first call stops the session and
  // destroys the window later; further calls do nothing. The session is let go
  // on a thread of its own, as its destructor waits for its threads.
  void close_viewer();
  void toggle_fullscreen();
  // "Send files": the file dialog, then queue_files.
  void choose_files();
  // Hands each existing regular file to the session; an error box per refused
  // file; the status line tells the count.
  void queue_files(const std::vector<std::filesystem::path>& paths);

  // Where the current picture sits on the canvas (all zero before the first).
  PictureRect picture_rect() const { return rect_; }
  QString status_text() const;
  QString latency_text() const;
  bool is_alive() const { return alive_; }
  // How many times the session was told to stop (once at most).
  int stops() const { return stops_; }
  ViewerCanvas* canvas() const { return canvas_; }
  const peers::DeviceProfile& profile() const { return profile_; }
  // For measurements: told, for each picture painted, when it reached the
  // window and when its paint ended. Pictures dropped for a newer one are not
  // reported.
  using PaintProbe = std::function<void(std::chrono::steady_clock::time_point arrived,
                                        std::chrono::steady_clock::time_point painted)>;
  void set_paint_probe(PaintProbe probe);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  friend class ViewerCanvas;

  void stop_session();
  void paint();
  void set_status(const QString& text);
  void show_latency(std::optional<double> milliseconds);
  void remember_fingerprint(const std::string& fingerprint);
  void show_fingerprint();
  void show_rejection(const QString& text);
  void send_combination(const std::vector<int>& codes);
  void pointer(int x, int y, bool forced);
  void mouse(Qt::MouseButton button, int x, int y, bool down);
  void wheel(double delta);
  void key(QKeyEvent* event, bool down);
  void release_held_keys();
  void send(protocol::InputEvent event);

  peers::DeviceStore& store_;
  peers::DeviceProfile profile_;
  Mailbox mailbox_;
  std::shared_ptr<PictureSlot> slot_;
  std::unique_ptr<viewer::RemoteClientSession> session_;
  QLabel* name_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* latency_ = nullptr;
  ViewerCanvas* canvas_ = nullptr;
  // The picture on show: the frame whose pixels `photo_` wraps, and its place.
  std::shared_ptr<const viewer::ViewerFrame> shown_;
  QImage photo_;
  PictureRect rect_;
  bool alive_ = true;
  bool fullscreen_ = false;
  bool rejection_shown_ = false;
  int stops_ = 0;
  PointerState pointer_state_;
  HeldKeys held_keys_;
  PaintProbe paint_probe_;
  std::optional<std::chrono::steady_clock::time_point> unpainted_since_;
};

// The video area: paints the current picture into its rectangle and passes
// every input event to its window. Every key is consumed here, so neither
// focus traversal nor shortcuts nor the window's Escape ever see one.
class ViewerCanvas : public QWidget {
 public:
  explicit ViewerCanvas(ViewerWindow* window);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  ViewerWindow* window_;
};

}  // namespace tqr::ui
