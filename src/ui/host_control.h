#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/host_page.h"
#include "ui/mailbox.h"

class QWidget;

namespace tqr::app {
class HostConfig;
}

namespace tqr::ui {

class HostThread;

// A client of the running host, as the "Devices" page lists it.
struct HostClient {
  std::string address;
  unsigned short port = 0;
  std::string device;
};

// This computer's host as the desktop application runs it: the host and its
// thread, what the host last said, its clients, and a file being sent to them.
// The host thread's news reaches the window thread through a mailbox of its
// own; `changed` then says what changed, so the pages and the tray can follow.
// Window thread, but set_status and set_clients, which any thread may call.
class HostControl {
 public:
  enum class Change { status, state, clients, sending };

  HostControl(app::HostConfig& config, std::function<void(Change)> changed);
  // As shut_down.
  ~HostControl();
  HostControl(const HostControl&) = delete;
  HostControl& operator=(const HostControl&) = delete;

  // What the host reports (host thread; tests call them from anywhere).
  void set_status(const std::string& text);
  void set_clients(std::size_t count);

  void start();
  // Asks the host to stop and returns at once: "Stopping..." until the host
  // thread has ended, then "Stopped"; the window repaints meanwhile.
  void stop();
  // Stops, then starts 200 ms after the host thread has ended.
  void restart();
  // For the program's end: nothing starts any more, nothing more is reported,
  // and the host is stopped, waiting for it within the host thread's limits.
  void shut_down();
  // Asks for a file (a dialog over `parent`) and sends it to every connected
  // client; the outcome appears in a box that blocks no window.
  void send_file_to_clients(QWidget* parent);

  const std::string& status() const { return status_; }
  // "N connected".
  const std::string& clients_text() const { return clients_text_; }
  const std::vector<HostClient>& clients() const { return clients_; }
  // The clock time this window first heard of a client (address and port);
  // empty when unknown.
  std::string client_since(const HostClient& client) const;
  HostState state() const { return state_; }
  // The file being sent (its name), and how far, once its first chunk is out.
  const std::string& sending() const { return sending_; }
  std::optional<int> sending_percent() const { return sending_percent_; }
  // "<status> | N connected", from any thread.
  std::string tray_status() const;
  HostThread& thread() { return *thread_; }

 private:
  // What the host thread writes and the tray's status line reads.
  struct Live;

  void status_changed(const std::string& text);
  void clients_changed(std::size_t count, const std::vector<HostClient>& clients);
  void host_ended();
  void set_state(HostState state);
  // A status of the application's own ("Stopping...", "Stopped").
  void show_status(const std::string& text);
  void display_status(const std::string& text);
  void send_ended(std::size_t count, const std::string& failure);
  void set_sending(std::string name, std::optional<int> percent);

  std::function<void(Change)> changed_;
  Mailbox mailbox_;
  std::shared_ptr<Live> live_;
  std::unique_ptr<HostThread> thread_;
  std::string status_ = "Starting";
  std::string clients_text_ = "0 connected";
  std::vector<HostClient> clients_;
  std::map<std::string, std::string> client_since_;
  HostState state_ = HostState::stopped;
  bool restart_pending_ = false;
  bool closed_ = false;
  std::string sending_;
  std::optional<int> sending_percent_;
};

}  // namespace tqr::ui
