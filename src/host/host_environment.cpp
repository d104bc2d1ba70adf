#include "host/host_environment.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "app/identity.h"
#include "platform/host_name.h"
#include "video/capture.h"
#include "video/ffmpeg.h"

namespace tqr::host {

namespace {

// A slow system answer kept for a while. Every incoming connection's greeting,
// authenticated or not, announces the screen: read from here, a stranger's
// flood of connections costs the display server nothing, and the value follows
// a changed screen within `max_age`. One caller refreshes a stale value while
// the others keep the previous one.
template <class T>
class Recent {
 public:
  Recent(std::function<T()> read, std::chrono::steady_clock::duration max_age)
      : read_(std::move(read)), max_age_(max_age) {}

  T get() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const bool fresh = value_ && std::chrono::steady_clock::now() - read_at_ < max_age_;
      if (fresh || (value_ && reading_)) return *value_;
      if (!reading_) break;
      changed_.wait(lock);  // the first read is under way on another thread
    }
    reading_ = true;
    lock.unlock();
    std::optional<T> fresh;
    try {
      fresh = read_();
    } catch (...) {
      lock.lock();
      reading_ = false;
      changed_.notify_all();
      throw;
    }
    lock.lock();
    reading_ = false;
    value_ = std::move(*fresh);
    read_at_ = std::chrono::steady_clock::now();
    changed_.notify_all();
    return *value_;
  }

 private:
  std::function<T()> read_;
  std::chrono::steady_clock::duration max_age_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
  std::chrono::steady_clock::time_point read_at_{};
  bool reading_ = false;
};

constexpr auto SCREEN_MAX_AGE = std::chrono::seconds(1);

}  // namespace

HostEnvironment default_host_environment() {
  HostEnvironment env;
  env.local_addresses = [] { return app::local_ipv4_addresses(); };
  // UTF-8 on every system: Windows' narrow host name is in the ANSI code page.
  env.host_name = platform::host_name;
  auto monitors = std::make_shared<Recent<std::vector<protocol::MonitorEntry>>>(
      [] {
        std::vector<protocol::MonitorEntry> entries;
        for (const auto& m : video::list_monitors()) {
          entries.push_back({m.index, m.width, m.height, m.primary});
        }
        return entries;
      },
      SCREEN_MAX_AGE);
  env.monitors = [monitors] { return monitors->get(); };
  auto size = std::make_shared<Recent<std::pair<int, int>>>(
      [monitors] {
        try {
          const auto size = video::desktop_size();
          return std::pair<int, int>(size.width, size.height);
        } catch (const video::CaptureSystemError&) {
          // No screen to ask: announce the primary record of the monitor list,
          // which falls back to a default size itself.
          const auto list = monitors->get();
          return std::pair<int, int>(list.front().width, list.front().height);
        }
      },
      SCREEN_MAX_AGE);
  env.desktop_size = [size] { return size->get(); };
  // The first call probes the encoders (up to four runs of 8 s); later calls
  // answer from the process-wide cache.
  env.h264_available = [] { return video::h264_encoder(video::ffmpeg_path()).has_value(); };
  env.tailscale_identity = [](const std::string& address, const std::set<std::string>& allowed) {
    return peers::tailscale_peer_identity(address, allowed);
  };
  return env;
}

}  // namespace tqr::host
