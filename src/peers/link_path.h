#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <string>
#include <utility>

namespace tqr::peers {

// How long the log line waits for the look-up before it settles for "unknown".
inline constexpr std::chrono::seconds LINK_PATH_WAIT{6};

// Returns at once. For a peer whose IP begins with "100." it starts a job on
// `loop` that runs tailscale_path on `workers`, waits for it at most
// LINK_PATH_WAIT, and logs "Link path for <device> when <moment>: <path>" at
// information level ("unknown" on time-out or failure). Nothing happens for
// other addresses or when `loop` is empty.
//
// `peer` is the connection's remote (IP, port). The job keeps itself alive until
// it ends; `workers` must not outlive the execution context of `loop`.
void log_link_path_later(const boost::asio::any_io_executor& loop,
                         const boost::asio::any_io_executor& workers, std::string device,
                         const std::pair<std::string, unsigned short>& peer, std::string moment);

}  // namespace tqr::peers
