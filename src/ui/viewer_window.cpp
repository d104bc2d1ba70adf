#include "ui/viewer_window.h"

#include <spdlog/spdlog.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/latency_trace.h"
#include "app/text.h"
#include "app/version.h"
#include "ui/picture_slot.h"
#include "ui/style.h"
#include "viewer/event_queue.h"
#include "viewer/remote_client_session.h"

namespace tqr::ui {

namespace {

constexpr const char* WINDOW_BACKGROUND = "#05080e";
constexpr const char* TOOLBAR_BACKGROUND = "#121d30";
constexpr const char* STATUS_COLOR = "#9db0c9";

QString app_title() {
  return QString::fromUtf8(app::APP_NAME.data(), app::APP_NAME.size());
}

}  // namespace

// What the session's threads share with the window. Posts go to the
// application object, which outlives every window, and find the window through
// `window` on the window thread; once `alive` is false under `lock` nothing more
// is posted, so no report reaches a closed window.
namespace {
// Sessions of closed windows being destroyed on threads of their own. The
// threads are joined, not detached: a thread that has said it is done still
// frees its thread-local state (OpenSSL's error queue among it) on its way
// out, and the program must not end before that.
struct ClosingSessions {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::thread> finished;  // done with their session, to be joined
  std::vector<std::thread> running;   // still destroying theirs

  // Joins the threads that are done; with the lock held by the caller, the
  // ones joined have already let go of it.
  void join_finished(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> ending = std::move(finished);
    finished.clear();
    lock.unlock();
    for (auto& thread : ending) thread.join();
    lock.lock();
  }
  ~ClosingSessions() {
    // At exit without a wait: whatever still runs is let go.
    for (auto& thread : finished) thread.join();
    for (auto& thread : running) thread.detach();
  }
};
ClosingSessions closing;
}  // namespace

ViewerWindow::ViewerWindow(QWidget* owner, peers::DeviceStore& store, peers::DeviceProfile profile,
                           std::string pairing_key)
    : QWidget(owner, Qt::Window),
      store_(store),
      profile_(std::move(profile)),
      slot_(std::make_shared<PictureSlot>()) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString(profile_.name) + " - " + app_title());
  resize(1120, 720);
  setMinimumSize(720, 480);
  setObjectName(QStringLiteral("viewer"));
  setStyleSheet(QStringLiteral("QWidget#viewer { background: %1; }").arg(WINDOW_BACKGROUND));

  auto* toolbar = new QWidget(this);
  toolbar->setObjectName(QStringLiteral("viewer_toolbar"));
  toolbar->setFixedHeight(48);
  toolbar->setAttribute(Qt::WA_StyledBackground);
  toolbar->setStyleSheet(
      QStringLiteral("QWidget#viewer_toolbar { background: %1; }").arg(TOOLBAR_BACKGROUND));
  auto* bar = new QHBoxLayout(toolbar);
  bar->setContentsMargins(16, 7, 16, 7);
  bar->setSpacing(0);
  auto* name = new QLabel(QString::fromStdString(profile_.name), toolbar);
  name->setObjectName(QStringLiteral("viewer_name"));
  name->setFont(ui_font(FontRole::semibold, 11));
  name->setStyleSheet(label_style(colors::white));
  name_ = name;
  show_fingerprint();
  bar->addWidget(name);
  bar->addSpacing(10);
  status_ = new QLabel(QStringLiteral("Connecting securely..."), toolbar);
  status_->setObjectName(QStringLiteral("viewer_status"));
  status_->setFont(ui_font(FontRole::plain, 9));
  status_->setStyleSheet(label_style(STATUS_COLOR));
  status_->setMinimumWidth(1);
  // A long refusal (a changed certificate) wraps instead of being cut off.
  status_->setWordWrap(true);
  // What the host says (its name, a refusal, a file status) is text, never markup.
  status_->setTextFormat(Qt::PlainText);
  name->setTextFormat(Qt::PlainText);
  bar->addWidget(status_, 1);
  const std::pair<const char*, std::function<void()>> buttons[] = {
      {"Disconnect", [this] { close_viewer(); }},
      {"Fullscreen", [this] { toggle_fullscreen(); }},
      {"Send files", [this] { choose_files(); }},
  };
  for (const auto& [text, command] : buttons) {
    auto* b = button(toolbar, QString::fromUtf8(text), command);
    b->setFocusPolicy(Qt::NoFocus);
    bar->addWidget(b);
    bar->addSpacing(5);
  }
  // Combinations this system would act on itself (Ctrl+Alt+Del, Alt+Tab)
  // reach the remote computer only from here.
  auto* keys = button(toolbar, QStringLiteral("Keys"), [] {});
  keys->setObjectName(QStringLiteral("viewer_keys"));
  keys->setFocusPolicy(Qt::NoFocus);
  auto* menu = new QMenu(keys);
  for (const KeyCombination& combination : key_combinations()) {
    const std::vector<int> codes = combination.codes;
    menu->addAction(QString::fromUtf8(combination.label),
                    [this, codes] { send_combination(codes); });
  }
  keys->setMenu(menu);
  bar->addWidget(keys);
  bar->addSpacing(5);
  latency_ = new QLabel(toolbar);
  latency_->setObjectName(QStringLiteral("viewer_latency"));
  latency_->setFont(ui_font(FontRole::semibold, 9));
  latency_->setTextFormat(Qt::PlainText);
  bar->addWidget(latency_);
  show_latency(std::nullopt);

  canvas_ = new ViewerCanvas(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(toolbar);
  column->addWidget(canvas_, 1);

  // The callbacks run on the session's threads: they fill the slot or post,
  // and return at once. What they post runs on the window thread, and nothing
  // of it once the mailbox is closed (before this window goes).
  const Mailbox mailbox = mailbox_;
  auto status = [mailbox, this](const viewer::SessionState& state, const std::string& text) {
    mailbox.post([this, state, text] {
      set_status(QString::fromStdString(viewer_status_text(state, text)));
      if (state.kind == viewer::SessionState::Kind::rejected) {
        show_rejection(QString::fromStdString(text));
      }
    });
  };
  auto frame = [mailbox, slot = slot_, this](std::shared_ptr<const viewer::ViewerFrame> picture,
                                             std::shared_ptr<const nlohmann::ordered_json>) {
    // Only an empty slot needs a wake-up: a paint is already on its way otherwise.
    if (slot->put(std::move(picture))) mailbox.post([this] { paint(); });
  };
  auto fingerprint = [mailbox, this](const std::string& pin) {
    mailbox.post([this, pin] { remember_fingerprint(pin); });
  };
  session_ = std::make_unique<viewer::RemoteClientSession>(profile_, pairing_key, status, frame,
                                                           fingerprint);
  session_->set_latency_callback([mailbox, this](double milliseconds) {
    mailbox.post([this, milliseconds] { show_latency(milliseconds); });
  });

  QTimer::singleShot(50, this, [this] {
    activateWindow();
    canvas_->setFocus(Qt::OtherFocusReason);
  });
  session_->start();
}

ViewerWindow::~ViewerWindow() {
  stop_session();
  // The canvas calls into this window (a focus change while the widgets go);
  // it goes first, while everything it reaches still exists.
  delete canvas_;
  canvas_ = nullptr;
  // The session's destructor waits for its threads; the window thread never
  // does. The closing threads of earlier windows that are done are joined
  // here, so they do not pile up.
  std::unique_lock lock(closing.mutex);
  closing.join_finished(lock);
  closing.running.emplace_back([session = std::move(session_)]() mutable {
    session.reset();
    std::lock_guard lock(closing.mutex);
    const auto self = std::this_thread::get_id();
    const auto it = std::find_if(closing.running.begin(), closing.running.end(),
                                 [self](const std::thread& t) { return t.get_id() == self; });
    if (it != closing.running.end()) {
      closing.finished.push_back(std::move(*it));
      closing.running.erase(it);
    }
    closing.done.notify_all();
  });
}

bool wait_for_closed_viewers(std::chrono::milliseconds limit) {
  std::unique_lock lock(closing.mutex);
  const bool all = closing.done.wait_for(lock, limit, [] { return closing.running.empty(); });
  closing.join_finished(lock);
  return all;
}

void ViewerWindow::close_viewer() {
  if (!alive_) return;
  stop_session();
  hide();
  deleteLater();
}

void ViewerWindow::stop_session() {
  if (!alive_) return;
  release_held_keys();
  alive_ = false;
  mailbox_.close();
  slot_->close();
  ++stops_;
  session_->stop();
}

void ViewerWindow::toggle_fullscreen() {
  fullscreen_ = !fullscreen_;
  if (fullscreen_)
    showFullScreen();
  else
    showNormal();
}

void ViewerWindow::choose_files() {
  const QStringList chosen = QFileDialog::getOpenFileNames(
      this, QStringLiteral("Send files to ") + QString::fromStdString(profile_.name));
  std::vector<std::filesystem::path> paths;
  for (const QString& path : chosen) paths.push_back(app::path_from_utf8(path.toStdString()));
  if (!paths.empty()) queue_files(paths);
}

void ViewerWindow::queue_files(const std::vector<std::filesystem::path>& paths) {
  const int count = ui::queue_files(
      paths, [this](const std::filesystem::path& path) { session_->send_file(path); },
      [this](const std::string& message) {
        QMessageBox box(QMessageBox::Critical, app_title(), QString::fromStdString(message),
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
      });
  if (count > 0) set_status(QString::fromStdString(queued_files_text(count)));
}

QString ViewerWindow::status_text() const {
  return status_->text();
}
QString ViewerWindow::latency_text() const {
  return latency_->text();
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
  close_viewer();
  event->accept();
}

void ViewerWindow::keyPressEvent(QKeyEvent* event) {
  // Reaches the window only when the canvas does not have the focus.
  if (event->key() == Qt::Key_Escape) {
    if (fullscreen_) toggle_fullscreen();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ViewerWindow::changeEvent(QEvent* event) {
  if ((event->type() == QEvent::ActivationChange && !isActiveWindow()) ||
      (event->type() == QEvent::WindowStateChange && isMinimized()))
    release_held_keys();
  QWidget::changeEvent(event);
}

void ViewerWindow::hideEvent(QHideEvent* event) {
  release_held_keys();
  QWidget::hideEvent(event);
}

void ViewerWindow::paint() {
  if (!alive_) return;
  auto [frame, arrived] = slot_->take();
  if (!frame) return;
  if (frame->width < 1 || frame->height < 1 ||
      frame->pixels.size() < frame->stride() * static_cast<std::size_t>(frame->height)) {
    spdlog::error("Unable to display remote frame: {}x{} picture of {} bytes", frame->width,
                  frame->height, frame->pixels.size());
    return;
  }
  // The image wraps the frame's pixels (immutable and kept in `shown_`); the
  // painter scales it into the rectangle, bilinear, without a scaled copy.
  shown_ = std::move(frame);
  photo_ = QImage(shown_->pixels.data(), shown_->width, shown_->height,
                  static_cast<qsizetype>(shown_->stride()), QImage::Format_RGB32);
  rect_ = fit_picture(shown_->width, shown_->height, canvas_->width(), canvas_->height());
  if (paint_probe_) unpainted_since_ = arrived;
  canvas_->update();
}

void ViewerWindow::set_paint_probe(PaintProbe probe) {
  paint_probe_ = std::move(probe);
}

void ViewerWindow::set_status(const QString& text) {
  if (alive_) status_->setText(text);
}

void ViewerWindow::show_latency(std::optional<double> milliseconds) {
  const LatencyGrade grade = latency_grade(milliseconds);
  latency_->setText(QString::fromStdString(grade.text));
  latency_->setStyleSheet(label_style(grade.color.c_str(), grade.background.c_str(), 10, 3));
}

void ViewerWindow::show_fingerprint() {
  // The owner compares it with what "This computer" shows on the remote PC.
  name_->setToolTip(profile_.fingerprint.empty()
                        ? QStringLiteral("No certificate pinned yet")
                        : QStringLiteral("Pinned certificate fingerprint (SHA-256):\n") +
                              QString::fromStdString(profile_.fingerprint));
}

// A refusal is final: said once in a box as well as in the status line, so it
// is not missed in a window left open on another screen. The box does not
// block the application's other windows.
void ViewerWindow::show_rejection(const QString& text) {
  if (!alive_ || rejection_shown_) return;
  rejection_shown_ = true;
  auto* box = new QMessageBox(QMessageBox::Warning, app_title(), text, QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("viewer_rejection"));
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

void ViewerWindow::send_combination(const std::vector<int>& codes) {
  for (const protocol::KeycodeEvent& event : combination_events(codes)) send(event);
}

void ViewerWindow::remember_fingerprint(const std::string& fingerprint) {
  profile_.fingerprint = fingerprint;
  show_fingerprint();
  try {
    store_.update_fingerprint(profile_.id, fingerprint);
  } catch (const std::exception& e) {
    spdlog::warn("Could not save the certificate pin of {}: {}", profile_.name, e.what());
  }
}

void ViewerWindow::send(protocol::InputEvent event) {
  if (alive_) session_->send_event(std::move(event));
}

void ViewerWindow::pointer(int x, int y, bool forced) {
  if (auto event = pointer_event(rect_, x, y, viewer::monotonic_seconds(), forced, pointer_state_))
    send(*event);
}

void ViewerWindow::mouse(Qt::MouseButton button, int x, int y, bool down) {
  const auto name = remote_button(button);
  if (!name) return;
  pointer(x, y, true);
  send(protocol::ButtonEvent{*name, down});
  canvas_->setFocus(Qt::MouseFocusReason);
}

void ViewerWindow::wheel(double delta) {
  send(protocol::WheelEvent{remote_wheel_delta(delta)});
}

void ViewerWindow::key(QKeyEvent* event, bool down) {
  static const bool native_is_windows = QGuiApplication::platformName() == "windows";
  const int code = windows_virtual_key(event->key(), event->modifiers(), event->nativeVirtualKey(),
                                       native_is_windows);
  if (code == 0) {
    // A key a US keyboard does not have: typed as the text it makes here.
    if (auto text = unmapped_key_text(down, event->text().toStdString())) send(*text);
    return;
  }
  if (auto sent = held_keys_.key(code, down, event->isAutoRepeat())) send(*sent);
}

void ViewerWindow::release_held_keys() {
  for (const auto& release : held_keys_.release_all()) send(release);
}

ViewerCanvas::ViewerCanvas(ViewerWindow* window) : QWidget(window), window_(window) {
  setObjectName(QStringLiteral("viewer_canvas"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAcceptDrops(true);
}

bool ViewerCanvas::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::ShortcutOverride:
      // Claiming the key keeps it from every shortcut; it then arrives below.
      event->accept();
      return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      window_->key(static_cast<QKeyEvent*>(event), event->type() == QEvent::KeyPress);
      event->accept();
      return true;
    default:
      return QWidget::event(event);
  }
}

void draw_picture(QPainter& painter, const QRect& canvas, const QImage& photo,
                  const PictureRect& rect) {
  painter.fillRect(canvas, QColor(WINDOW_BACKGROUND));
  if (photo.isNull() || rect.width() < 1 || rect.height() < 1) return;
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRect(rect.left, rect.top, rect.width(), rect.height()), photo);
}

void ViewerCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  draw_picture(painter, rect(), window_->photo_, window_->rect_);
  painter.end();
  app::trace_stage("painted");
  if (window_->paint_probe_ && window_->unpainted_since_) {
    window_->paint_probe_(*window_->unpainted_since_, std::chrono::steady_clock::now());
    window_->unpainted_since_.reset();
  }
}

void ViewerCanvas::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  window_->pointer(p.x(), p.y(), false);
}

void ViewerCanvas::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  window_->mouse(event->button(), p.x(), p.y(), true);
}

// A double click is the second press of two.
void ViewerCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
  mousePressEvent(event);
}

void ViewerCanvas::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  window_->mouse(event->button(), p.x(), p.y(), false);
}

void ViewerCanvas::wheelEvent(QWheelEvent* event) {
  if (const int delta = event->angleDelta().y()) window_->wheel(delta);
  event->accept();
}

void ViewerCanvas::focusOutEvent(QFocusEvent* event) {
  window_->release_held_keys();
  QWidget::focusOutEvent(event);
}

void ViewerCanvas::showEvent(QShowEvent* event) {
  setFocus(Qt::OtherFocusReason);
  QWidget::showEvent(event);
}

void ViewerCanvas::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls() || event->mimeData()->hasText()) event->acceptProposedAction();
}

void ViewerCanvas::dropEvent(QDropEvent* event) {
  // Dropped files come as URLs; a drop of plain text is taken as one path.
  std::vector<std::filesystem::path> paths;
  const QMimeData* data = event->mimeData();
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) paths.push_back(app::path_from_utf8(url.toLocalFile().toStdString()));
  if (paths.empty() && data->hasText())
    paths.push_back(app::path_from_utf8(data->text().trimmed().toStdString()));
  event->acceptProposedAction();
  window_->queue_files(paths);
}

}  // namespace tqr::ui
