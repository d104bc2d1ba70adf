#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/tailscale.h"
#include "ui/mailbox.h"

namespace tqr::ui {

// One answer of the Tailscale look-up.
struct Discovery {
  peers::DeviceRecord own;
  std::vector<peers::DeviceRecord> found;
  std::string reason;  // why the list could not be read; empty when it could

  bool operator==(const Discovery&) const = default;
};

// The Tailscale look-up on a worker thread: the CLI may take its whole time
// limit, and the window must not freeze meanwhile. Window thread; the answer
// reaches `arrived` there through the mailbox.
class DeviceDiscovery {
 public:
  DeviceDiscovery(Mailbox mailbox, std::function<void(const Discovery&)> arrived);
  // Waits for a look-up still running (it ends within the CLI's time limit);
  // its answer is dropped.
  ~DeviceDiscovery();
  DeviceDiscovery(const DeviceDiscovery&) = delete;
  DeviceDiscovery& operator=(const DeviceDiscovery&) = delete;

  // Starts a look-up; a call while one runs asks for one more after it.
  void refresh();
  // No more look-ups, and no answer is reported any more.
  void stop() { stopped_ = true; }

  // The newest answer, or this computer alone before the first one.
  const Discovery& latest();
  bool running() const { return running_; }
  std::size_t answers() const { return answers_; }

 private:
  void answer(Discovery found);

  Mailbox mailbox_;
  std::function<void(const Discovery&)> arrived_;
  std::optional<Discovery> latest_;
  bool running_ = false;
  bool again_ = false;
  bool stopped_ = false;
  std::size_t answers_ = 0;
  std::thread thread_;
  // Cleared by the destructor, so an answer posted before it is dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tqr::ui
