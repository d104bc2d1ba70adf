#include "app/entry.h"
#include "app/single_instance.h"
#include "host/headless.h"
#include "host/mode_tools.h"
#include "platform/console.h"
#if TQR_DESKTOP_APP
#include "ui/desktop_app.h"
#include "ui/viewer_connect.h"
#endif

int main(int argc, char** argv) {
  // Built for the GUI subsystem on Windows, so a tray start opens no console
  // window; a start from a console still prints there.
  tqr::platform::attach_parent_console();
  tqr::app::ModeRunners runners;
  runners.headless = tqr::host::run_headless;
#if TQR_DESKTOP_APP
  runners.desktop = [](tqr::app::HostConfig& config, bool show, tqr::app::SingleInstance& guard) {
    return tqr::ui::run_desktop_app(config, show, &guard);
  };
  runners.viewer = tqr::ui::run_viewer_gui;
#endif
  runners.diagnostics = tqr::host::diagnostics_tools();
  runners.self_test = tqr::host::self_test_tools();
  return tqr::app::main_entry(argc, argv, runners);
}
