// The viewer window on Qt's offscreen platform against a scripted host over
// real TLS: the picture it paints, the input it forwards, the pin it saves and
// how it closes.
#include "ui/viewer_window.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <fstream>
#include <mutex>

#include "protocol/input_event.h"
#include "protocol/messages.h"
#include "support/free_port.h"
#include "support/scripted_host.h"
#include "support/temp_dir.h"
#include "support/user_key.h"
#include "ui/qt_environment.h"
#include "ui/viewer_seam.h"

namespace tqr::ui {
namespace {

using namespace std::chrono_literals;
using test::DialogScript;
using test::wait_until;

constexpr const char* KEY = "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY";
const QColor FILL(40, 160, 90);

std::vector<unsigned char> jpeg_fill(int width, int height, const QColor& colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 95);
  return {bytes.begin(), bytes.end()};
}

bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6 &&
         std::abs(a.blue() - b.blue()) <= 6;
}

class ViewerWindowTest : public ::testing::Test {
 protected:
  test::IsolatedUserKey user_key;
  test::TempDir dir{"tqr-viewer-window"};
  peers::DeviceStore store{dir.path()};
  std::mutex mutex;
  std::vector<protocol::InputEvent> inputs;
  std::atomic<bool> closed{false};
  std::atomic<bool> closing{false};
  // A host that shows one full HD picture and records every input event; once
  // the test says the window closes, it waits for the viewer to hang up.
  test::ScriptedHost host{KEY, [this](test::ScriptedConnection& conn) {
                            conn.handshake();
                            conn.send_message(protocol::MSG_FRAME, jpeg_fill(1920, 1080, FILL));
                            const auto until = std::chrono::steady_clock::now() + 60s;
                            while (!closing && std::chrono::steady_clock::now() < until) {
                              auto message = conn.read_message(50ms);
                              if (!message || message->type != protocol::MSG_INPUT) continue;
                              std::lock_guard lock(mutex);
                              inputs.push_back(protocol::read_input_event(message->payload));
                            }
                            closed = conn.wait_closed(10s);
                          }};
  QWidget main;

  std::vector<protocol::InputEvent> received() {
    std::lock_guard lock(mutex);
    return inputs;
  }
  bool received_count(std::size_t n) {
    return wait_until([&] { return received().size() >= n; }, 5000);
  }
};

template <typename E>
void send_to(QWidget* target, E&& event) {
  QCoreApplication::sendEvent(target, &event);
}

QMouseEvent mouse(QEvent::Type type, QPoint at, Qt::MouseButton button) {
  return QMouseEvent(type, QPointF(at), QPointF(at), button,
                     type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
}

TEST_F(ViewerWindowTest, ShowsThePictureForwardsInputPinsTheHostAndClosesOnce) {
  store.upsert("desk", "Desk", "127.0.0.1", host.port(), KEY);
  QPointer<ViewerWindow> window = open_viewer(&main, store, *store.get("desk"));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Desk - Tarvok Quest Remote"));
  EXPECT_EQ(window->status_text(), QStringLiteral("Connecting securely..."));
  EXPECT_EQ(window->latency_text(), QStringLiteral("ping --"));
  std::vector<QString> buttons;
  for (auto* b : window->findChildren<QPushButton*>()) buttons.push_back(b->text());
  EXPECT_EQ(buttons, (std::vector<QString>{"Disconnect", "Fullscreen", "Send files", "Keys"}));

  // The canvas below the 48-pixel toolbar is 1120 x 672: the picture fills
  // its width and sits 21 pixels down.
  ASSERT_TRUE(wait_until([&] { return window->picture_rect().right > 0; }));
  EXPECT_EQ(window->canvas()->size(), QSize(1120, 672));
  EXPECT_EQ(window->picture_rect(), (PictureRect{0, 21, 1120, 651}));
  EXPECT_TRUE(window->status_text().startsWith(QStringLiteral("Connected to ")))
      << window->status_text().toStdString();
  const QImage shot = window->canvas()->grab().toImage();
  EXPECT_TRUE(near(shot.pixelColor(560, 336), FILL))
      << shot.pixelColor(560, 336).name().toStdString();
  EXPECT_EQ(shot.pixelColor(5, 5), QColor("#05080e"));

  // The first connection pinned the host's certificate, for this window and in the store.
  ASSERT_TRUE(wait_until([&] { return !window->profile().fingerprint.empty(); }));
  EXPECT_EQ(window->profile().fingerprint, host.fingerprint());
  EXPECT_EQ(store.get("desk")->fingerprint, host.fingerprint());

  test::run_events(100);  // past the window's first focus hand-over
  auto* canvas = window->canvas();
  const auto moves_start = std::chrono::steady_clock::now();
  send_to(canvas, mouse(QEvent::MouseMove, {560, 336}, Qt::NoButton));
  send_to(canvas, mouse(QEvent::MouseMove, {561, 336}, Qt::NoButton));  // within 1/30 s
  // On a loaded machine the second move may come later than that, and then goes.
  const bool moves_quick = std::chrono::steady_clock::now() - moves_start < 30ms;
  // A click on the margin: no position, the button still goes.
  send_to(canvas, mouse(QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton));
  send_to(canvas, mouse(QEvent::MouseButtonRelease, {5, 5}, Qt::LeftButton));
  send_to(canvas, QWheelEvent(QPointF(560, 336), QPointF(560, 336), QPoint(), QPoint(0, -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false));
  // Keys, Tab included, stay with the canvas; leaving releases what is held.
  send_to(canvas, QKeyEvent(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier));
  send_to(canvas, QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier));
  send_to(canvas, QKeyEvent(QEvent::KeyPress, Qt::Key_VolumeUp, Qt::NoModifier));
  send_to(canvas, QKeyEvent(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier));
  send_to(canvas, QKeyEvent(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier));
  send_to(canvas, QFocusEvent(QEvent::FocusOut, Qt::ActiveWindowFocusReason));

  using protocol::ButtonEvent, protocol::KeycodeEvent, protocol::PointerEvent, protocol::WheelEvent;
  const std::vector<protocol::InputEvent> expected = {
      PointerEvent{0.5, 0.5},  ButtonEvent{"left", true}, ButtonEvent{"left", false},
      WheelEvent{-120},        KeycodeEvent{16, true},    KeycodeEvent{65, true},
      KeycodeEvent{9, true},   KeycodeEvent{9, false},    KeycodeEvent{16, false},
      KeycodeEvent{65, false},
  };
  ASSERT_TRUE(received_count(expected.size()));
  test::run_events(200);
  auto got = received();
  if (!moves_quick && got.size() > 1 && std::holds_alternative<PointerEvent>(got[1]))
    got.erase(got.begin() + 1);
  EXPECT_TRUE(got == expected) << got.size();

  // A folder and a file dropped together: only the file is queued.
  const auto file = dir.path() / "notes.txt";
  std::ofstream(file) << "hello";
  QMimeData dropped;
  dropped.setUrls({QUrl::fromLocalFile(QString::fromStdString(dir.path().string())),
                   QUrl::fromLocalFile(QString::fromStdString(file.string()))});
  QDropEvent drop(QPointF(560, 336), Qt::CopyAction, &dropped, Qt::NoButton, Qt::NoModifier);
  // Straight to the canvas: outside a real drag, the application's delivery
  // refuses a drop that no drag manager announced.
  static_cast<QObject*>(canvas)->event(&drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_EQ(window->status_text(), QStringLiteral("1 file(s) queued securely"));

  // "Disconnect" and then the close box: the session stops once.
  closing = true;
  window->findChildren<QPushButton*>()[0]->click();
  window->close();
  EXPECT_EQ(window->stops(), 1);
  EXPECT_FALSE(window->is_alive());
  EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
  EXPECT_TRUE(wait_until([&] { return closed.load(); }));
}

TEST_F(ViewerWindowTest, EscapeGoesToTheRemoteFromTheCanvasAndLeavesFullscreenFromTheWindow) {
  store.upsert("desk", "Desk", "127.0.0.1", host.port(), KEY);
  QPointer<ViewerWindow> window = open_viewer(&main, store, *store.get("desk"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_until([&] { return window->picture_rect().right > 0; }));
  test::run_events(100);

  window->findChildren<QPushButton*>()[1]->click();  // "Fullscreen"
  EXPECT_TRUE(window->isFullScreen());
  // On the canvas Escape is a key like any other.
  send_to(window->canvas(), QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
  send_to(window->canvas(), QKeyEvent(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier));
  EXPECT_TRUE(window->isFullScreen());
  ASSERT_TRUE(received_count(2));
  EXPECT_TRUE(received() == (std::vector<protocol::InputEvent>{protocol::KeycodeEvent{27, true},
                                                               protocol::KeycodeEvent{27, false}}));
  // On the window itself it leaves full screen, and does nothing more in a normal window.
  send_to(window, QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
  EXPECT_FALSE(window->isFullScreen());
  send_to(window, QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
  EXPECT_FALSE(window->isFullScreen());
  window->findChildren<QPushButton*>()[1]->click();
  EXPECT_TRUE(window->isFullScreen());
  window->findChildren<QPushButton*>()[1]->click();
  EXPECT_FALSE(window->isFullScreen());

  // A key held when the window is minimised is released there.
  send_to(window->canvas(), QKeyEvent(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier));
  window->showMinimized();
  ASSERT_TRUE(received_count(4));
  test::run_events(100);
  EXPECT_TRUE(received() ==
              (std::vector<protocol::InputEvent>{
                  protocol::KeycodeEvent{27, true}, protocol::KeycodeEvent{27, false},
                  protocol::KeycodeEvent{17, true}, protocol::KeycodeEvent{17, false}}))
      << received().size();

  closing = true;
  window->close();
  EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
  EXPECT_TRUE(wait_until([&] { return closed.load(); }));
}

// "Send files": the file the dialog chose is queued for the host; a cancelled
// dialog queues nothing.
TEST_F(ViewerWindowTest, SendFilesQueuesWhatTheDialogChose) {
  store.upsert("desk", "Desk", "127.0.0.1", host.port(), KEY);
  QPointer<ViewerWindow> window = open_viewer(&main, store, *store.get("desk"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_until(
      [&] { return window->status_text().startsWith(QStringLiteral("Connected to ")); }));
  const auto file = dir.path() / "report.txt";
  std::ofstream(file) << "numbers";
  const QString chosen = QString::fromStdString(file.string());
  auto* send = window->findChildren<QPushButton*>()[2];
  ASSERT_EQ(send->text(), QStringLiteral("Send files"));
  {
    DialogScript script({[](QWidget* w) { qobject_cast<QFileDialog*>(w)->reject(); }});
    send->click();
    EXPECT_EQ(script.answered(), 1u);
  }
  EXPECT_FALSE(window->status_text().contains(QStringLiteral("queued")));
  std::string title;
  {
    DialogScript script({[&](QWidget* w) {
      auto* files = qobject_cast<QFileDialog*>(w);
      ASSERT_NE(files, nullptr) << w->metaObject()->className();
      title = files->windowTitle().toStdString();
      // The dialog's folder model fills on a worker thread; the choice holds
      // once it knows the file. Then end the dialog as Open does.
      // The dialog takes several files: its name field reads them quoted.
      auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr);
      files->setDirectory(QString::fromStdString(dir.path().string()));
      EXPECT_TRUE(wait_until([&] {
        name->setText(QStringLiteral("\"report.txt\""));
        return files->selectedFiles() == QStringList{chosen};
      })) << files->selectedFiles().join(u'|').toStdString();
      static_cast<QDialog*>(files)->done(QDialog::Accepted);
    }});
    send->click();
    EXPECT_EQ(script.answered(), 1u);
  }
  EXPECT_EQ(title, "Send files to Desk");
  EXPECT_EQ(window->status_text(), QStringLiteral("1 file(s) queued securely"));
  closing = true;
  window->close_viewer();
  EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
}

// A host's name, a refusal or a file status is text: markup in it shows as
// typed, never as a picture or bold type.
TEST_F(ViewerWindowTest, TextFromTheHostIsShownAsPlainText) {
  const std::string marked_name = "<img src=\"x\"><b>DESK</b>";
  test::ScriptedHost marked{KEY, [&](test::ScriptedConnection& conn) {
                              conn.handshake({}, {{"host", marked_name}});
                              conn.wait_closed(30s);
                            }};
  store.upsert("desk", "Desk", "127.0.0.1", marked.port(), KEY);
  QPointer<ViewerWindow> window = open_viewer(&main, store, *store.get("desk"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_until(
      [&] { return window->status_text().startsWith(QStringLiteral("Connected to ")); }));
  EXPECT_EQ(window->status_text().toStdString(), "Connected to " + marked_name);
  const auto labels = window->findChildren<QLabel*>();
  ASSERT_FALSE(labels.empty());
  for (const QLabel* label : labels) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  }
  closing = true;
  window->close_viewer();
  EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
}

// What the local system would catch goes from the "Keys" menu; the pinned
// certificate is in the window's information.
TEST_F(ViewerWindowTest, TheKeysMenuSendsCtrlAltDelAndTheNameShowsThePinnedCertificate) {
  store.upsert("desk", "Desk", "127.0.0.1", host.port(), KEY);
  QPointer<ViewerWindow> window = open_viewer(&main, store, *store.get("desk"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_until([&] { return window->picture_rect().right > 0; }));
  auto* keys = window->findChild<QPushButton*>(QStringLiteral("viewer_keys"));
  ASSERT_NE(keys, nullptr);
  ASSERT_NE(keys->menu(), nullptr);
  QAction* ctrl_alt_del = nullptr;
  for (QAction* action : keys->menu()->actions()) {
    if (action->text() == QStringLiteral("Ctrl+Alt+Del")) ctrl_alt_del = action;
  }
  ASSERT_NE(ctrl_alt_del, nullptr);
  ctrl_alt_del->trigger();
  ASSERT_TRUE(received_count(6));
  EXPECT_TRUE(received() ==
              (std::vector<protocol::InputEvent>{
                  protocol::KeycodeEvent{0x11, true}, protocol::KeycodeEvent{0x12, true},
                  protocol::KeycodeEvent{0x2E, true}, protocol::KeycodeEvent{0x2E, false},
                  protocol::KeycodeEvent{0x12, false}, protocol::KeycodeEvent{0x11, false}}));

  const std::string pinned = store.get("desk")->fingerprint;
  ASSERT_FALSE(pinned.empty());
  auto* name = window->findChild<QLabel*>(QStringLiteral("viewer_name"));
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(name->toolTip().contains(QString::fromStdString(pinned)))
      << name->toolTip().toStdString();
  closing = true;
  window->close_viewer();
  EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
}

// A changed certificate is said once in a box, besides the status line, and
// the box leaves the other windows usable.
TEST_F(ViewerWindowTest, AChangedCertificateIsShownOnceInABox) {
  store.upsert("desk", "Desk", "127.0.0.1", host.port(), KEY);
  std::string other_certificate;
  for (int i = 0; i < 32; ++i) other_certificate += i ? ":00" : "00";
  store.update_fingerprint("desk", other_certificate);
  QPointer<ViewerWindow> window = open_viewer(&main, store, *store.get("desk"));
  ASSERT_TRUE(window);
  const auto boxes = [&] {
    return window->findChildren<QMessageBox*>(QStringLiteral("viewer_rejection"));
  };
  ASSERT_TRUE(wait_until([&] { return !boxes().empty(); }));
  test::run_events(300);
  ASSERT_EQ(boxes().size(), 1u);
  QMessageBox* box = boxes().front();
  EXPECT_EQ(box->windowModality(), Qt::NonModal);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_TRUE(box->text().startsWith(QStringLiteral("Security check failed")))
      << box->text().toStdString();
  EXPECT_EQ(box->text(), window->status_text());
  closing = true;
  window->close_viewer();
  EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
}

// A computer that cannot be reached says why while the window waits to try
// again, not only in the log.
TEST_F(ViewerWindowTest, WaitingToReconnectShowsWhyTheLastAttemptFailed) {
  // Nothing listens on this port: each attempt is refused.
  const int closed_port = test::free_port_pair();
  store.upsert("gone", "Gone", "127.0.0.1", closed_port, KEY);
  QPointer<ViewerWindow> window = open_viewer(&main, store, *store.get("gone"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_until(
      [&] { return window->status_text().startsWith(QStringLiteral("Connection lost. ")); }));
  EXPECT_EQ(window->status_text().toStdString(),
            "Connection lost. Reconnecting in 2s (attempt 1)...\nLast attempt: Connection refused");
  closing = true;
  window->close_viewer();
  EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
}

TEST_F(ViewerWindowTest, DeviceWithoutAKeyGetsAnErrorAndNoWindow) {
  peers::DeviceProfile profile;
  profile.id = "desk";
  profile.name = "Desk";
  profile.host = "127.0.0.1";
  profile.port = host.port();
  std::string title, text;
  DialogScript script({[&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    title = box->windowTitle().toStdString();
    text = box->text().toStdString();
    box->accept();
  }});
  EXPECT_EQ(open_viewer(&main, store, profile), nullptr);
  EXPECT_EQ(script.answered(), 1u);
  EXPECT_EQ(title, "Tarvok Quest Remote");
  EXPECT_EQ(text, "This device is not paired");
  EXPECT_EQ(host.connections(), 0);
}

}  // namespace
}  // namespace tqr::ui
