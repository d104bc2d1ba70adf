#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "host/device_media.h"

namespace tqr::protocol {
class IncomingFile;
}

namespace tqr::host {

class ClientConnection;
struct ClientRecord;
struct Frame;

// Sends one MSG_FILE_STATUS under the connection's write lock.
boost::asio::awaitable<void> send_file_status(ClientConnection& connection, const std::string& id,
                                              const std::string& state, const std::string& message,
                                              std::uint64_t received = 0);

// A file resolved, checked and hashed once for every receiver.
struct OutgoingFile {
  std::filesystem::path path;  // fully resolved
  std::string name;            // the file name without folders, UTF-8
  std::uint64_t size = 0;
  std::string sha256;
};

// Resolves the path (following links) and checks it: "select a regular file",
// "file exceeds the 2 GiB safety limit". Blocking (no hashing).
OutgoingFile resolve_outgoing_file(const std::filesystem::path& path);

// MSG_FILE_META, the chunks (each read on a worker, each message its own unit
// under the write lock, so video and other messages go out between them) and
// MSG_FILE_COMPLETE to one client. The file is opened before MSG_FILE_META goes
// out, so a file that cannot be opened sends nothing. Throws on a connection,
// TLS or file failure.
boost::asio::awaitable<void> send_file_to_client(ClientConnection& connection,
                                                 boost::asio::thread_pool& workers,
                                                 const OutgoingFile& file);

// Files to one client take turns: a second transfer waits until the first one's
// MSG_FILE_COMPLETE is out (or it failed), so a receiver never sees two files'
// messages mixed. One per client; loop thread.
class FileSendTurns;

// send_file_to_client in the client's turn.
boost::asio::awaitable<void> send_file_in_turn(ClientRecord& client,
                                               boost::asio::thread_pool& workers,
                                               const OutgoingFile& file);

// The receive loop's file and device-media messages for one connection: the one
// incoming file (deleted if the connection ends first) and the hand-over of
// device statuses and media to the request table. Lives on the loop thread;
// disk work goes to the workers, awaited before the next message is read.
class SessionTransfers {
 public:
  SessionTransfers(std::shared_ptr<ClientConnection> connection, std::string device,
                   boost::asio::thread_pool& workers, DeviceRequestTable& device_requests,
                   std::filesystem::path media_dir,
                   std::filesystem::path incoming_dir = {});  // empty: incoming_files_dir()
  ~SessionTransfers();
  SessionTransfers(const SessionTransfers&) = delete;
  SessionTransfers& operator=(const SessionTransfers&) = delete;

  // MSG_FILE_META, MSG_FILE_CHUNK, MSG_FILE_COMPLETE, MSG_DEVICE_STATUS and
  // MSG_DEVICE_DATA. Throws what ends the connection.
  boost::asio::awaitable<void> handle(const Frame& frame);

  // Closes and deletes a half-received file. Safe to call more than once.
  void abort_incoming() noexcept;

 private:
  boost::asio::awaitable<void> on_meta(std::span<const unsigned char> payload);
  boost::asio::awaitable<void> on_chunk(std::span<const unsigned char> payload);
  boost::asio::awaitable<void> on_complete(std::span<const unsigned char> payload);
  boost::asio::awaitable<void> on_device_data(std::span<const unsigned char> payload);
  void on_device_status(std::span<const unsigned char> payload);

  std::shared_ptr<ClientConnection> connection_;
  std::string device_;
  boost::asio::thread_pool& workers_;
  DeviceRequestTable& device_requests_;
  std::filesystem::path media_dir_;
  std::filesystem::path incoming_dir_;
  std::unique_ptr<protocol::IncomingFile> incoming_;
};

}  // namespace tqr::host
