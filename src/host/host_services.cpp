// The host's device-media requests, force-JPEG and client listing, as the
// control port and the desktop application use them.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/config.h"
#include "app/text.h"
#include "host/client_connection.h"
#include "host/client_tasks.h"
#include "host/control_port.h"
#include "host/device_media.h"
#include "host/h264_circuit_breaker.h"
#include "host/remote_host.h"
#include "protocol/messages.h"

namespace tqr::host {

namespace {

bool same_device(const std::string& a, const std::string& b) {
  return app::casefold(a) == app::casefold(b);
}

}  // namespace

asio::awaitable<Json> RemoteHost::request_device_media(std::string action, std::string device,
                                                       std::int64_t duration_ms) {
  // Not part of any connection's tasks: serve() waits for it all the same.
  const SenderScope counted(*this);
  const DeviceCapability* capability = device_capability(action);
  if (!capability) throw ControlError("unsupported device capability");
  duration_ms = std::clamp<std::int64_t>(duration_ms, 1000, 10000);
  std::shared_ptr<ClientRecord> chosen;
  for (const auto& client : client_snapshot()) {
    if ((device.empty() || same_device(client->device, device)) &&
        client->features.contains(std::string(capability->feature))) {
      chosen = client;
      break;
    }
  }
  if (!chosen) throw ControlError("no connected device offers this capability");
  Json entry = device_requests().create(action, chosen->device, chosen->connection);
  const std::string id = entry["id"].get<std::string>();
  const std::string payload = device_request_payload(id, action, duration_ms, host_name());
  co_await chosen->connection->send_message(
      protocol::MSG_DEVICE_REQUEST,
      std::span(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()));
  spdlog::info("Requested {} from {} id={}", action, chosen->device, id);
  co_return entry;
}

std::optional<Json> RemoteHost::device_request_status(const std::string& id) const {
  return device_requests().status(id);
}

Json RemoteHost::force_jpeg(const std::string& device, std::int64_t duration_seconds,
                            bool reconnect) {
  const std::string name = app::cut_code_points(device, 80);
  if (name.empty()) throw ControlError("device is required");
  const std::int64_t seconds =
      std::clamp<std::int64_t>(duration_seconds == 0 ? 3600 : duration_seconds, 300, 3600);
  h264_circuit().force(name, static_cast<double>(seconds));
  int closed = 0;
  if (reconnect) {
    for (const auto& client : client_snapshot()) {
      if (client->video_codec == "h264" && same_device(client->device, name)) {
        client->connection->close();
        ++closed;
      }
    }
  }
  Json response = Json::object();
  response["ok"] = true;
  response["device"] = name;
  response["forced_for"] = seconds;
  response["reconnecting"] = closed;
  return response;
}

Json RemoteHost::client_list() const {
  Json clients = Json::array();
  for (const auto& client : client_snapshot()) {
    Json features = Json::array();
    for (const auto& feature : client->features) features.push_back(feature);  // a sorted set
    Json item = Json::object();
    item["device"] = client->device;
    item["video_codec"] = client->video_codec;
    item["features"] = std::move(features);
    clients.push_back(std::move(item));
  }
  return clients;
}

}  // namespace tqr::host
