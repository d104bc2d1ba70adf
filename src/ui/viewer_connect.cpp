/*
 * Turns a command-line address into a running viewer window. The text is parsed into a host and
 * port, looked up among the saved devices and, if unknown, paired and stored; either way a stored
 * profile is what gets opened. The Qt event loop then runs until the window is destroyed. Failures
 * before that point return a nonzero status, and a bad address is rejected before Qt starts.
 */
#include "ui/viewer_connect.h"

#include <spdlog/spdlog.h>

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <cstdio>
#include <stdexcept>

#include "app/config.h"
#include "app/text.h"
#include "platform/environment.h"
#include "ui/device_list.h"
#include "ui/qt_start.h"
#include "ui/viewer_seam.h"
#include "ui/viewer_window.h"

namespace tqr::ui {

ConnectTarget read_connect_address(std::string_view address) {
  std::string text = app::trim_whitespace(address);
  std::string host = text;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos)
      throw std::invalid_argument("Address \"" + text + "\" lacks its closing bracket");
    // For "[fd7a::1]:45830" the bracket closes at index 8, so the host is the 7 characters
    // "fd7a::1" and the rest is ":45830".
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        throw std::invalid_argument("Address \"" + text + "\" has text after its bracket");
      port = rest.substr(1);
      if (port.empty()) throw std::invalid_argument("Port must be a whole number, not \"\"");
    }
  } else if (const auto colon = text.rfind(':');
             colon != std::string::npos && text.find(':') == colon) {
    // One colon: host and port. Several: an IPv6 address without a port.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (app::trim_whitespace(port).empty())
      throw std::invalid_argument("Port must be a whole number, not \"\"");
  }
  const bool port_given = !port.empty();
  // The default port takes the same path as a typed one; port_given remembers the difference for
  // the lookup.
  const auto device = read_manual_device(host, host, port_given ? port : "45830", "");
  return {device.host, device.port, port_given};
}

// Without a given port the first profile with a matching host wins, so the order of `saved`
// decides between several.
std::optional<peers::DeviceProfile> saved_device_at(const std::vector<peers::DeviceProfile>& saved,
                                                    const ConnectTarget& target) {
  const std::string host = app::lower_case(target.host);
  for (const auto& profile : saved)
    if (app::lower_case(profile.host) == host &&
        (!target.port_given || profile.port == target.port))
      return profile;
  return std::nullopt;
}

int run_viewer_gui(app::HostConfig& config, const std::string& address) {
  ConnectTarget target;
  try {
    target = read_connect_address(address);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "--connect: %s\n", error.what());
    return 2;
  }
  if (!has_display()) {
    spdlog::error("No display for the viewer window");
    std::fprintf(stderr, "No display for the viewer window (DISPLAY is not set)\n");
    return 1;
  }
  const auto qt = start_qt_application();
  const QString title = QApplication::applicationName();

  // Declared before the window, which keeps a reference to it.
  peers::DeviceStore store(config.root);
  auto profile = saved_device_at(store.all(), target);
  if (!profile) {
    std::string key = platform::environment_variable("TARVOK_QUEST_PAIRING_KEY").value_or("");
    if (key.empty()) {
      bool ok = false;
      key = QInputDialog::getText(nullptr, QStringLiteral("Pair computer"),
                                  QString::fromStdString(pairing_prompt(target.host)),
                                  QLineEdit::Password, QString(), &ok)
                .toStdString();
      // Cancelling or entering nothing ends here, before anything is stored.
      if (!ok || key.empty()) return 1;
    }
    try {
      profile =
          store.upsert(app::lower_case(target.host), target.host, target.host, target.port, key);
    } catch (const std::exception& error) {
      QMessageBox::critical(nullptr, title, QString::fromUtf8(error.what()));
      return 1;
    }
  }
  QPointer<ViewerWindow> window = open_viewer(nullptr, store, *profile);
  if (!window) return 1;
  // The window deletes itself once closed, and its destruction is what ends exec() below.
  QObject::connect(window.data(), &QObject::destroyed, qt.get(), [] { QCoreApplication::quit(); });
  QApplication::exec();
  // A closed window's session is destroyed on a thread of its own; this gives it up to five
  // seconds to finish before the program exits.
  wait_for_closed_viewers(std::chrono::seconds(5));
  return 0;
}

}  // namespace tqr::ui
