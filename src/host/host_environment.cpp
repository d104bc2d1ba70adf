#include "host/host_environment.h"

#include "app/identity.h"
#include "platform/host_name.h"
#include "video/capture.h"
#include "video/ffmpeg.h"

namespace tqr::host {

HostEnvironment default_host_environment() {
  HostEnvironment env;
  env.local_addresses = [] { return app::local_ipv4_addresses(); };
  // UTF-8 on every system: Windows' narrow host name is in the ANSI code page.
  env.host_name = platform::host_name;
  env.monitors = [] {
    std::vector<protocol::MonitorEntry> entries;
    for (const auto& m : video::list_monitors()) {
      entries.push_back({m.index, m.width, m.height, m.primary});
    }
    return entries;
  };
  env.desktop_size = [monitors = env.monitors] {
    try {
      const auto size = video::desktop_size();
      return std::pair<int, int>(size.width, size.height);
    } catch (const video::CaptureSystemError&) {
      // No screen to ask: announce the primary record of the monitor list,
      // which falls back to a default size itself.
      const auto list = monitors();
      return std::pair<int, int>(list.front().width, list.front().height);
    }
  };
  // The first call probes the encoders (up to four runs of 8 s); later calls
  // answer from the process-wide cache.
  env.h264_available = [] { return video::h264_encoder(video::ffmpeg_path()).has_value(); };
  env.tailscale_identity = [](const std::string& address, const std::set<std::string>& allowed) {
    return peers::tailscale_peer_identity(address, allowed);
  };
  return env;
}

}  // namespace tqr::host
