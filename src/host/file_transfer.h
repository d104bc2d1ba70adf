#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "host/device_media.h"
#include "protocol/outgoing_file.h"

namespace tqr::protocol {
class IncomingFile;
struct FileMeta;
struct FileComplete;
struct DeviceStatus;
struct DeviceData;
}  // namespace tqr::protocol

namespace tqr::host {

class ClientConnection;
class ClientRegistry;
struct ClientRecord;
using protocol::OutgoingFile;

// How far a send has come: the bytes sent so far and those it will send in all
// (the file's size times the clients it goes to). Called on the loop thread
// after each chunk.
using SendProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Sends one MSG_FILE_STATUS under the connection's write lock.
boost::asio::awaitable<void> send_file_status(ClientConnection& connection, const std::string& id,
                                              const std::string& state, const std::string& message,
                                              std::uint64_t received = 0);

// MSG_FILE_META, the chunks (each read on a worker, each message its own unit
// under the write lock, so video and other messages go out between them) and
// MSG_FILE_COMPLETE to one client. The file is opened before MSG_FILE_META goes
// out, so a file that cannot be opened sends nothing. Throws on a connection,
// TLS or file failure.
// Exactly the size the metadata declares goes out: a file that grew since it
// was measured is cut there; one that shrank fails with protocol::FileTransferError
// "<name> changed while it was being sent" and closes the connection, as the
// client holds part of a file that can never be finished. `sent` (if given) gets the bytes sent so
// far after each chunk.
boost::asio::awaitable<void> send_file_to_client(
    ClientConnection& connection, boost::asio::thread_pool& workers, const OutgoingFile& file,
    const std::function<void(std::uint64_t)>& sent = {});

// Files to one client take turns: a second transfer waits until the first one's
// MSG_FILE_COMPLETE is out (or it failed), so a receiver never sees two files'
// messages mixed. One per client; loop thread.
class FileSendTurns;

// send_file_to_client in the client's turn.
boost::asio::awaitable<void> send_file_in_turn(ClientRecord& client,
                                               boost::asio::thread_pool& workers,
                                               const OutgoingFile& file,
                                               const std::function<void(std::uint64_t)>& sent = {});

// Files the host sends to its clients (the desktop application's "Send file to
// connected"). Loop thread; disk work and hashing go to `workers`.
class FileTransferService {
 public:
  FileTransferService(ClientRegistry& clients, boost::asio::thread_pool& workers)
      : clients_(clients), workers_(workers) {}

  // Sends the file to every connected client, one after another in the order
  // they authenticated, and returns how many received it whole. A failure for
  // one client is logged and the next one follows. Throws "select a regular
  // file" or "file exceeds the 2 GiB safety limit" before sending anything.
  // Counted as open work of the registry while it runs. `progress` follows the
  // whole send; a client that fails counts as done. A file that shrank while it
  // was sent ends the whole send with that error.
  boost::asio::awaitable<std::size_t> send_to_clients(std::filesystem::path path,
                                                      SendProgress progress = {});

 private:
  ClientRegistry& clients_;
  boost::asio::thread_pool& workers_;
};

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

  // Whether a file is being received (one at a time; protocol::dispatch
  // refuses file messages that do not fit).
  bool receiving_file() const { return incoming_ != nullptr; }

  // The receive loop's file and device-media messages, decoded. Each throws
  // what ends the connection.
  boost::asio::awaitable<void> on_file_meta(const protocol::FileMeta& meta);
  boost::asio::awaitable<void> on_file_chunk(std::span<const unsigned char> chunk);
  boost::asio::awaitable<void> on_file_complete(const protocol::FileComplete& complete);
  void on_device_status(const protocol::DeviceStatus& status);
  boost::asio::awaitable<void> on_device_data(const protocol::DeviceData& data);

  // Closes and deletes a half-received file. Safe to call more than once.
  void abort_incoming() noexcept;

 private:
  std::shared_ptr<ClientConnection> connection_;
  std::string device_;
  boost::asio::thread_pool& workers_;
  DeviceRequestTable& device_requests_;
  std::filesystem::path media_dir_;
  std::filesystem::path incoming_dir_;
  std::unique_ptr<protocol::IncomingFile> incoming_;
};

}  // namespace tqr::host
