#include "ui/device_discovery.h"

#include "platform/thread_name.h"

namespace tqr::ui {

DeviceDiscovery::DeviceDiscovery(Mailbox mailbox, std::function<void(const Discovery&)> arrived)
    : mailbox_(std::move(mailbox)), arrived_(std::move(arrived)) {}

DeviceDiscovery::~DeviceDiscovery() {
  *alive_ = false;
  if (thread_.joinable()) thread_.join();
}

void DeviceDiscovery::refresh() {
  require_window_thread("DeviceDiscovery::refresh");
  if (stopped_) return;
  if (running_) {
    again_ = true;
    return;
  }
  running_ = true;
  // The previous look-up has posted its answer, so it is at most returning.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this, mailbox = mailbox_, alive = alive_] {
    platform::set_current_thread_name("TQRDiscovery");
    auto [own, found] = peers::tailscale_devices();
    Discovery answer{std::move(own), std::move(found), peers::DISCOVERY_ERROR.get()};
    // `alive` is only read on the window thread, where the destructor clears it.
    mailbox.post([this, alive, answer = std::move(answer)]() mutable {
      if (*alive) this->answer(std::move(answer));
    });
  });
}

void DeviceDiscovery::answer(Discovery found) {
  running_ = false;
  if (stopped_) return;
  latest_ = std::move(found);
  ++answers_;
  arrived_(*latest_);
  if (again_) {
    again_ = false;
    refresh();
  }
}

const Discovery& DeviceDiscovery::latest() {
  if (!latest_) latest_ = Discovery{peers::fallback_own_record(), {}, {}};
  return *latest_;
}

}  // namespace tqr::ui
