// The host's loopback control port: the request line as any local program may
// send it. The input is the line without its LF. Only a line that carries the
// configured token gets through, and the members the commands read are read
// without any error but the ones the port answers with.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "host/control_port.h"
#include "protocol/handshake.h"
#include "protocol/json_payload.h"

using namespace tqr;

namespace {

const std::string TOKEN = "c0ntrol-t0ken-4f1d9a";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  host::Json request;
  try {
    request = host::read_control_request(line, TOKEN);
  } catch (const host::ControlError& e) {
    const std::string what = e.what();
    FUZZ_CHECK(what == "invalid handshake payload" ||
               what == "local control authentication failed");
    return 0;
  } catch (const protocol::JsonPayloadError&) {
    return 0;
  }
  FUZZ_CHECK(!line.empty() && line.size() <= host::MAX_CONTROL_LINE);
  FUZZ_CHECK(request.is_object());
  FUZZ_CHECK(protocol::text_member(request, "token") == TOKEN);
  // An empty token lets nobody in.
  try {
    (void)host::read_control_request(line, "");
    FUZZ_CHECK(false);
  } catch (const host::ControlError&) {
  }

  // What the commands read.
  (void)protocol::text_member(request, "command");
  (void)protocol::text_member(request, "device");
  (void)protocol::text_member(request, "action");
  (void)protocol::text_member(request, "id");
  for (const auto& [key, fallback] :
       {std::pair{"duration", 3600}, std::pair{"duration_ms", 5000}}) {
    try {
      const std::int64_t value = host::control_number(request, key, fallback);
      FUZZ_CHECK(value != 0);
    } catch (const protocol::HandshakeError& e) {
      FUZZ_CHECK(e.kind() == protocol::HandshakeErrorKind::bad_integer);
    }
  }
  return 0;
}
