#include "host/host_environment.h"

#include <boost/asio/ip/host_name.hpp>

#include "app/identity.h"
#include "video/ffmpeg.h"

namespace tqr::host {

HostEnvironment default_host_environment() {
  HostEnvironment env;
  env.local_addresses = [] { return app::local_ipv4_addresses(); };
  env.host_name = [] { return boost::asio::ip::host_name(); };
  // Until screen capture is part of the build, the host announces the
  // fallback monitor of a system it cannot ask.
  env.desktop_size = [] { return std::pair<int, int>(1920, 1080); };
  env.monitors = [] { return std::vector<protocol::MonitorEntry>{{0, 1920, 1080, true}}; };
  // The first call probes the encoders (up to four runs of 8 s); later calls
  // answer from the process-wide cache.
  env.h264_available = [] { return video::h264_encoder(video::ffmpeg_path()).has_value(); };
  return env;
}

}  // namespace tqr::host
