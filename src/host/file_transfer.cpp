#include "host/file_transfer.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <vector>

#include "app/log.h"
#include "app/secure_random.h"
#include "app/text.h"
#include "host/blocking.h"
#include "host/client_connection.h"
#include "host/client_record.h"
#include "host/client_registry.h"
#include "protocol/device_messages.h"
#include "protocol/file_messages.h"
#include "protocol/file_transfer.h"
#include "protocol/messages.h"

namespace tqr::host {

namespace fs = std::filesystem;

asio::awaitable<void> send_file_status(ClientConnection& connection, const std::string& id,
                                       const std::string& state, const std::string& message,
                                       std::uint64_t received) {
  const std::string payload = protocol::file_status_payload(id, state, message, received);
  co_await connection.send_message(protocol::MSG_FILE_STATUS, protocol::text_bytes(payload));
}

asio::awaitable<void> send_file_to_client(ClientConnection& connection, asio::thread_pool& workers,
                                          const OutgoingFile& file,
                                          const std::function<void(std::uint64_t)>& sent) {
  // Opened first: a file that cannot be opened must not leave the receiver
  // waiting for chunks after its metadata.
  std::unique_ptr<std::ifstream> in;
  auto open = [&in, &file] {
    in = std::make_unique<std::ifstream>(file.path, std::ios::binary);
    if (!*in) {
      throw fs::filesystem_error("cannot open file", file.path,
                                 std::make_error_code(std::errc::no_such_file_or_directory));
    }
  };
  co_await run_blocking(workers, open);
  const std::string id = app::random_hex_id();
  co_await connection.send_message(
      protocol::MSG_FILE_META,
      protocol::text_bytes(protocol::file_meta_payload(id, file.name, file.size, file.sha256)));
  std::vector<unsigned char> chunk(protocol::FILE_CHUNK_BYTES);
  auto* stream = in.get();
  auto* buffer = &chunk;
  std::uint64_t done = 0;
  const std::uint64_t size = file.size;
  // Named, not a temporary in the co_await (see send_file_to_clients). Reads
  // no further than the declared size: bytes appended meanwhile would make the
  // receiver refuse the file and drop the connection.
  const fs::path path = file.path;
  auto read_chunk = [stream, buffer, &done, size, &path] {
    buffer->resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(protocol::FILE_CHUNK_BYTES, size - done)));
    stream->read(reinterpret_cast<char*>(buffer->data()),
                 static_cast<std::streamsize>(buffer->size()));
    if (stream->bad()) throw std::runtime_error("cannot read the file being sent");
    if (static_cast<std::size_t>(stream->gcount()) != buffer->size())
      throw protocol::file_changed_error(path);
  };
  while (done < size) {
    try {
      co_await run_blocking(workers, read_chunk);
    } catch (const protocol::FileTransferError&) {
      // The client holds part of a file that can never be finished: its
      // connection cannot go on (as a viewer's cannot when its file shrinks).
      connection.close();
      throw;
    }
    co_await connection.send_message(protocol::MSG_FILE_CHUNK, chunk);
    done += chunk.size();
    if (sent) sent(done);
  }
  co_await connection.send_message(protocol::MSG_FILE_COMPLETE,
                                   protocol::text_bytes(protocol::file_complete_payload(id)));
}

class FileSendTurns {
 public:
  explicit FileSendTurns(const asio::any_io_executor& loop) : slot_(loop, 1) {}

  // Waits for the turns taken before; the turn lasts until release().
  asio::awaitable<void> take() {
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
  }
  void release() {
    slot_.try_receive([](boost::system::error_code) {});
  }

 private:
  // Capacity one: a turn is the filled slot, and waiting senders queue in order.
  asio::experimental::channel<void(boost::system::error_code)> slot_;
};

asio::awaitable<void> send_file_in_turn(ClientRecord& client, asio::thread_pool& workers,
                                        const OutgoingFile& file,
                                        const std::function<void(std::uint64_t)>& sent) {
  if (!client.file_turns) {
    client.file_turns = std::make_shared<FileSendTurns>(co_await asio::this_coro::executor);
  }
  // Kept here too: the record may let go of it while this transfer runs.
  const std::shared_ptr<FileSendTurns> turns = client.file_turns;
  co_await turns->take();
  struct Release {
    FileSendTurns& turns;
    ~Release() { turns.release(); }
  } release{*turns};
  co_await send_file_to_client(*client.connection, workers, file, sent);
}

asio::awaitable<std::size_t> FileTransferService::send_to_clients(fs::path path,
                                                                  SendProgress progress) {
  // Not part of any connection's tasks: serve() waits for it all the same.
  const ClientRegistry::WorkScope counted(clients_);
  auto& pool = workers_;
  // Lambdas with captures that own memory are named before the co_await: GCC 12
  // destroys such temporaries twice inside a co_await expression.
  auto resolve = [&path] { return protocol::resolve_outgoing_file(path); };
  OutgoingFile file;
  file = co_await run_blocking(pool, resolve);
  // Of the measured size only, as that is what goes out.
  auto hash = [&file] { return *protocol::file_prefix_sha256(file.path, file.size); };
  file.sha256 = co_await run_blocking(pool, hash);
  const std::string shown = app::path_to_utf8(path);
  std::size_t count = 0;
  const auto clients = clients_.snapshot();
  const std::uint64_t total = file.size * clients.size();
  std::uint64_t before = 0;  // the bytes of the clients already done
  const std::function<void(std::uint64_t)> sent = [&progress, &before, total](std::uint64_t bytes) {
    if (progress) progress(before + bytes, total);
  };
  for (const auto& client : clients) {
    try {
      co_await send_file_in_turn(*client, pool, file, sent);
      before += file.size;
      ++count;
      spdlog::info("Sent file {} to {}", shown, client->device);
    } catch (const protocol::FileTransferError& changed) {
      // No other client gets it either: the file is not what was measured.
      spdlog::warn("Could not send {} to {}: {}", shown, client->device, changed.what());
      throw;
    } catch (...) {
      app::log_error_details(spdlog::level::warn,
                             fmt::format("Could not send {} to {}", shown, client->device),
                             std::current_exception());
      before += file.size;
      if (progress) progress(before, total);
    }
  }
  co_return count;
}

// --- Receiving ---------------------------------------------------------------

SessionTransfers::SessionTransfers(std::shared_ptr<ClientConnection> connection, std::string device,
                                   asio::thread_pool& workers, DeviceRequestTable& device_requests,
                                   fs::path media_dir, fs::path incoming_dir)
    : connection_(std::move(connection)),
      device_(std::move(device)),
      workers_(workers),
      device_requests_(device_requests),
      media_dir_(std::move(media_dir)),
      incoming_dir_(incoming_dir.empty() ? protocol::incoming_files_dir()
                                         : std::move(incoming_dir)) {}

SessionTransfers::~SessionTransfers() {
  abort_incoming();
}

void SessionTransfers::abort_incoming() noexcept {
  if (incoming_) {
    incoming_->abort();
    // The one word the host has about a file the client believes it is
    // sending (the client is told nothing but the closed connection).
    try {
      spdlog::warn("Discarded the incomplete file {} from {} ({} of {} bytes received)",
                   incoming_->name(), device_, incoming_->received(), incoming_->size());
    } catch (...) {
    }
    incoming_.reset();
  }
}

asio::awaitable<void> SessionTransfers::on_file_meta(const protocol::FileMeta& meta) {
  auto open = [&meta, this] {
    return std::make_unique<protocol::IncomingFile>(meta, incoming_dir_);
  };
  incoming_ = co_await run_blocking(workers_, open);
  co_await send_file_status(*connection_, incoming_->transfer_id(), "accepted", "Receiving file");
  spdlog::info("Receiving {} ({} bytes) from {}", incoming_->name(), incoming_->size(), device_);
}

asio::awaitable<void> SessionTransfers::on_file_chunk(std::span<const unsigned char> chunk) {
  auto* file = incoming_.get();
  co_await run_blocking(workers_, [file, chunk] { file->write(chunk); });
}

asio::awaitable<void> SessionTransfers::on_file_complete(const protocol::FileComplete& complete) {
  auto* file = incoming_.get();
  const std::string& id = complete.id;
  fs::path saved;
  saved = co_await run_blocking(workers_, [file, &id] { return file->finish(id); });
  const std::string id_done = incoming_->transfer_id();
  const std::uint64_t received = incoming_->received();
  incoming_.reset();
  const std::string shown = app::path_to_utf8(saved);
  co_await send_file_status(*connection_, id_done, "complete", "Saved to " + shown, received);
  spdlog::info("Received file from {}: {}", device_, shown);
}

void SessionTransfers::on_device_status(const protocol::DeviceStatus& status) {
  const auto recorded = device_requests_.record_status(status, connection_);
  spdlog::info("Device request {} from {}: {} \u2014 {}", recorded.id, recorded.device,
               recorded.state, recorded.message);
}

asio::awaitable<void> SessionTransfers::on_device_data(const protocol::DeviceData& data) {
  DeviceRequestTable::Writer writer = connection_;
  co_await run_blocking(workers_, [&] {
    return store_device_media(device_requests_, writer, device_, data, media_dir_);
  });
}

}  // namespace tqr::host
