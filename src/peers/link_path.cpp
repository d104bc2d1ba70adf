#include "peers/link_path.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "app/log.h"
#include "peers/tailscale.h"

namespace tqr::peers {

namespace asio = boost::asio;

namespace {

// Touched on the loop only: the worker hands its answer back through a post.
struct LinkPathLookup {
  explicit LinkPathLookup(const asio::any_io_executor& loop) : deadline(loop, LINK_PATH_WAIT) {}
  asio::steady_timer deadline;
  std::optional<std::string> path;
};

asio::awaitable<void> link_path_job(asio::any_io_executor workers,
                                    std::shared_ptr<LinkPathLookup> lookup, std::string device,
                                    std::string ip, std::string moment) {
  asio::post(workers, [lookup, ip] {
    std::string path;
    try {
      path = tailscale_path(ip);
    } catch (const std::exception&) {
      path = "unknown";
    }
    asio::post(lookup->deadline.get_executor(), [lookup, path = std::move(path)]() mutable {
      lookup->path = std::move(path);
      lookup->deadline.cancel();
    });
  });
  boost::system::error_code ec;  // operation_aborted when the answer came first
  co_await lookup->deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  spdlog::info("Link path for {} when {}: {}", device, moment, lookup->path.value_or("unknown"));
}

}  // namespace

void log_link_path_later(const asio::any_io_executor& loop, const asio::any_io_executor& workers,
                         std::string device, const std::pair<std::string, unsigned short>& peer,
                         std::string moment) {
  if (!loop || !peer.first.starts_with("100.")) return;
  auto lookup = std::make_shared<LinkPathLookup>(loop);
  asio::co_spawn(
      loop,
      link_path_job(workers, std::move(lookup), std::move(device), peer.first, std::move(moment)),
      [](const std::exception_ptr& error) {
        if (error) {
          app::log_error_details(spdlog::level::err, "Link path look-up failed", error);
        }
      });
}

}  // namespace tqr::peers
