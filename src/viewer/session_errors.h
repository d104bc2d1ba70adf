#pragma once

#include <optional>
#include <stdexcept>
#include <string>

// How a connection run can fail. A run sorts every failure into one of three
// kinds: a rejection (ends the viewer for good), a local decoder failure
// (video::H264DecodeError: reconnect asking for JPEG) and everything else, a
// connection error that is retried.
namespace tqr::viewer {

// The host, or this viewer's own checks of the host, refused the connection:
// wrong key, changed certificate, a host too old for the mode. Not retried.
class Rejection : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure worth retrying, with the name of its kind for the disconnect
// report ("TimeoutError", "SSLError", "ConnectionError", ...) and the system's
// error number when the system reported one.
class ConnectionError : public std::runtime_error {
 public:
  ConnectionError(std::string kind, const std::string& message,
                  std::optional<int> code = std::nullopt)
      : std::runtime_error(message), kind_(std::move(kind)), code_(code) {}
  const std::string& kind() const { return kind_; }
  std::optional<int> code() const { return code_; }

 private:
  std::string kind_;
  std::optional<int> code_;
};

}  // namespace tqr::viewer
