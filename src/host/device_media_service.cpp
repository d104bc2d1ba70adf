/*
 * Turns a local program's request into one message to one headset: the action is looked up, a
 * client is matched, a table entry is made and the message goes out under that entry's id. Both
 * refusals come before the entry exists, so a refused request leaves the table untouched.
 */
#include "host/device_media_service.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/text.h"
#include "host/client_connection.h"
#include "host/client_record.h"
#include "host/client_registry.h"
#include "host/control_port.h"
#include "protocol/device_messages.h"
#include "protocol/frame.h"
#include "protocol/messages.h"

namespace tqr::host {

boost::asio::awaitable<Json> DeviceMediaService::request(std::string action, std::string device,
                                                         std::int64_t duration_ms) {
  // Not part of any connection's tasks: serve() waits for it all the same.
  const ClientRegistry::WorkScope counted(clients_);
  const DeviceCapability* capability = device_capability(action);
  if (!capability) throw ControlError("unsupported device capability");
  std::shared_ptr<ClientRecord> chosen;
  for (const auto& client : clients_.snapshot()) {
    if ((device.empty() || same_device(client->device, device)) &&
        client->features.contains(std::string(capability->feature))) {
      // This shared pointer keeps the record alive while the send below is suspended.
      chosen = client;
      break;
    }
  }
  if (!chosen) throw ControlError("no connected device offers this capability");
  // Made before the send, so a reply that arrives early already finds its id, and tied to this
  // connection, whose replies alone will match.
  Json entry = requests_.create(action, chosen->device, chosen->connection);
  const std::string id = entry["id"].get<std::string>();
  // The builder clamps the length to what a headset accepts.
  const std::string payload = protocol::device_request_payload(
      protocol::DeviceRequest{id, action, duration_ms, host_name_()});
  co_await chosen->connection->send_message(protocol::MSG_DEVICE_REQUEST,
                                            protocol::text_bytes(payload));
  spdlog::info("Requested {} from {} id={}", action, chosen->device, id);
  // This copy still says "requested"; later changes show only through status().
  co_return entry;
}

}  // namespace tqr::host
