// Writes PNG pictures of the desktop application as a person first sees it:
// both pages, the host while it stops, the wait for a headset's approval, the
// "Add computer" dialog, the tray menu and, given the saved
// computer's configuration folder (for its pairing key), a viewer window
// showing it. Run by scripts/screenshots.sh under Xvfb with a system tray; not
// a test.
//
//   ui_screenshots OUTPUT_FOLDER CONFIG_FOLDER PORT
//                  [SAVED_NAME SAVED_HOST SAVED_PORT [SAVED_CONFIG_FOLDER]]
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/config.h"
#include "app/text.h"
#include "peers/device_store.h"
#include "support/test_client.h"
#include "ui/desktop_app.h"
#include "ui/host_page.h"
#include "ui/qt_events.h"
#include "ui/viewer_seam.h"
#include "ui/viewer_window.h"

namespace {

bool save(QWidget* widget, const std::filesystem::path& file) {
  const bool ok = widget->grab().save(QString::fromStdString(file.string()), "PNG");
  std::printf("%s %s\n", ok ? "wrote" : "could not write", file.string().c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7 && argc != 8) {
    std::fprintf(stderr,
                 "usage: ui_screenshots OUTPUT CONFIG PORT [SAVED_NAME SAVED_HOST SAVED_PORT "
                 "[SAVED_CONFIG]]\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  tqr::app::HostConfig config(argv[2]);
  config.port = std::stoi(argv[3]);
  if (argc >= 7) {
    // The saved computer's own key when its folder is given, so a viewer window can connect.
    const std::string key =
        argc == 8 ? tqr::app::HostConfig(argv[7]).pairing_key() : std::string("SCREENSHOTKEY");
    tqr::peers::DeviceStore store(config.root);
    store.upsert(tqr::app::lower_case(argv[5]), argv[4], argv[5], std::stoi(argv[6]), key);
  }
  bool ok = true;
  {
    tqr::ui::DesktopApp app(config, true, nullptr);
    tqr::test::run_events(1500);
    ok &= save(app.window(), out / "devices.png");
    app.render_host();
    tqr::test::run_events(1000);
    ok &= save(app.window(), out / "this-computer.png");
    // A file going out, as the page shows it once the send has reported how
    // far it got (set on the page itself: no headset here to receive it).
    // (HostPage has no meta-object of its own, so findChild cannot tell it.)
    for (auto* widget : app.window()->findChildren<QWidget*>()) {
      if (auto* page = dynamic_cast<tqr::ui::HostPage*>(widget)) {
        page->set_sending("holiday photos.zip", 42);
        tqr::test::run_events(100);
        ok &= save(app.window(), out / "sending-file.png");
        page->set_sending({});
        tqr::test::run_events(100);  // the page lays itself out without the progress row
      }
    }
    // "Stopping...": drawn at once, before the host has ended.
    app.stop_host();
    ok &= save(app.window(), out / "stopping.png");
    tqr::test::wait_until([&] { return app.status_value() == "Stopped"; }, 15000);
    tqr::test::run_events(200);
    ok &= save(app.window(), out / "stopped.png");
    app.start_host();
    tqr::test::wait_until([&] { return app.status_value().rfind("Listening", 0) == 0; }, 15000);
    // A headset that can take pictures asks for nothing yet: "Camera snapshot"
    // waits for its approval.
    {
      tqr::test::TestClient headset("127.0.0.1", static_cast<std::uint16_t>(config.port));
      tqr::test::AuthOptions options;
      options.pairing_key = config.pairing_key();
      options.features = {"device_camera_v1"};
      if (headset.authenticate(options)["type"] == "auth_ok" &&
          tqr::test::wait_until([&] { return app.clients_value() == "1 connected"; }, 10000)) {
        app.render_host();
        app.request_device_action("camera_snapshot");
        tqr::test::run_events(800);
        if (auto* box = app.waiting_box()) {
          box->move(app.window()->x() + 300, app.window()->y() + 250);
          tqr::test::run_events(300);
          ok &= save(box, out / "waiting-for-approval.png");
          box->close();
          tqr::test::run_events(700);
        }
      } else {
        std::printf("could not connect a headset: no waiting-for-approval picture\n");
      }
    }
    if (auto* menu = app.tray_menu()) {
      menu->popup(QPoint(app.window()->x() + 700, app.window()->y() + 40));
      tqr::test::run_events(500);
      ok &= save(menu, out / "tray-menu.png");
      menu->hide();
    } else {
      std::printf("no system tray: no tray menu picture\n");
    }
    QTimer::singleShot(800, [&] {
      if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        ok &= save(dialog, out / "add-computer.png");
        dialog->reject();
      }
    });
    app.add_manual_device();
    if (argc == 8) {
      const auto saved = app.store().get(tqr::app::lower_case(argv[5]));
      if (auto* viewer =
              saved ? tqr::ui::open_viewer(app.window(), app.store(), *saved) : nullptr) {
        viewer->move(40, 40);
        // The first picture may come from the H.264 stream, which takes a while to start.
        tqr::test::wait_until([viewer] { return viewer->picture_rect().right > 0; }, 20000);
        // The H.264 stream's first pictures are coarse (the encoder's first key
        // picture must fit its small rate buffer) and sharpen over a few seconds.
        tqr::test::run_events(6000);
        ok &= save(viewer, out / "viewer.png");
        if (auto* keys = viewer->findChild<QPushButton*>(QStringLiteral("viewer_keys"))) {
          keys->menu()->popup(keys->mapToGlobal(QPoint(0, keys->height())));
          tqr::test::run_events(500);
          ok &= save(viewer, out / "viewer-keys-button.png");
          ok &= save(keys->menu(), out / "viewer-keys-menu.png");
          keys->menu()->hide();
        }
        viewer->close_viewer();
      }
      // The same computer under a certificate it no longer has: refused, in
      // the status line and once in a box.
      std::string other_certificate;
      for (int i = 0; i < 32; ++i) other_certificate += i ? ":00" : "00";
      app.store().upsert("moved", "Moved desk", argv[5], std::stoi(argv[6]),
                         tqr::app::HostConfig(argv[7]).pairing_key());
      app.store().update_fingerprint("moved", other_certificate);
      if (auto* refused =
              tqr::ui::open_viewer(app.window(), app.store(), *app.store().get("moved"))) {
        refused->move(40, 40);
        tqr::test::wait_until([refused] { return !refused->findChildren<QMessageBox*>().empty(); },
                              15000);
        tqr::test::run_events(500);
        ok &= save(refused, out / "viewer-certificate-changed.png");
        for (auto* box : refused->findChildren<QMessageBox*>()) {
          ok &= save(box, out / "certificate-box.png");
        }
        refused->close_viewer();
      }
    }
    // A computer nobody answers for: the viewer waits and says why.
    app.store().upsert("gone", "Switched-off PC", "127.0.0.1", config.port + 5, "SCREENSHOTKEY");
    if (auto* waiting = tqr::ui::open_viewer(app.window(), app.store(), *app.store().get("gone"))) {
      waiting->move(40, 40);
      tqr::test::wait_until(
          [waiting] {
            return waiting->status_text().startsWith(QStringLiteral("Connection lost"));
          },
          15000);
      tqr::test::run_events(300);
      ok &= save(waiting, out / "viewer-waiting.png");
      waiting->close_viewer();
    }
    app.exit_app();
  }
  return ok ? 0 : 1;
}
