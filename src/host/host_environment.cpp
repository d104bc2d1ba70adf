#include "host/host_environment.h"

#include <boost/asio/ip/host_name.hpp>

#include "app/identity.h"

namespace tqr::host {

HostEnvironment default_host_environment() {
  HostEnvironment env;
  env.local_addresses = [] { return app::local_ipv4_addresses(); };
  env.host_name = [] { return boost::asio::ip::host_name(); };
  // Until screen capture is part of the build, the host announces the
  // fallback monitor of a system it cannot ask.
  env.desktop_size = [] { return std::pair<int, int>(1920, 1080); };
  env.monitors = [] { return std::vector<protocol::MonitorEntry>{{0, 1920, 1080, true}}; };
  env.h264_available = [] { return false; };
  return env;
}

}  // namespace tqr::host
