#include "platform/open_file.h"

#include <memory>
#include <thread>

#include "platform/process.h"
#include "platform/programs.h"

namespace tqr::platform {

bool open_with_associated_app(const std::filesystem::path& path) {
  const auto opener = find_on_search_path("xdg-open");
  if (!opener) return false;
  std::shared_ptr<ChildProcess> child;
  try {
    child = std::make_shared<ChildProcess>(*opener, std::vector<std::string>{path.string()},
                                           ChildStreams{false, false, false});
  } catch (const std::exception&) {
    return false;
  }
  // xdg-open hands the file on and ends; a thread of its own waits for that, so
  // the caller (the window thread) never blocks and no zombie is left. One that
  // hangs is ended after a minute.
  std::thread([child] {
    if (!child->wait_for(std::chrono::minutes(1))) child->kill();
  }).detach();
  return true;
}

}  // namespace tqr::platform
