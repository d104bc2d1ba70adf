#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/device_media.h"

namespace tqr::host {

class ClientRegistry;

// Camera snapshots and microphone clips asked of connected headsets for the
// control port and the desktop application: picks the client, sends
// MSG_DEVICE_REQUEST and keeps the request table that the receive loops fill
// in. Loop thread, except the table, which has its own lock.
class DeviceMediaService {
 public:
  DeviceMediaService(ClientRegistry& clients, std::function<std::string()> host_name)
      : clients_(clients), host_name_(std::move(host_name)) {}

  // Asks the first client (in authentication order) that offers the action's
  // feature, of the device named when one is, and returns the new request
  // entry. The length is clamped to 1000..10000 ms. Throws ControlError.
  boost::asio::awaitable<Json> request(std::string action, std::string device,
                                       std::int64_t duration_ms);
  // An entry of the request table; nullopt when it is not (or no longer) there.
  std::optional<Json> status(const std::string& id) const { return requests_.status(id); }

  // Where the receive loops record statuses and media.
  DeviceRequestTable& requests() { return requests_; }

 private:
  ClientRegistry& clients_;
  std::function<std::string()> host_name_;
  DeviceRequestTable requests_;
};

}  // namespace tqr::host
