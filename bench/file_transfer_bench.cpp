// File transfer over loopback TLS, both directions, against sha256sum of the
// same file in the same run; and the host's peak memory for two file sizes.
//   file_transfer_bench [MiB]   (default 1024)
// The host runs in this process on its own loop thread; the client is the test
// headset client. Peak memory (VmHWM) is read after a small and after the large
// transfer: when the host's memory does not depend on the file's size, the two
// figures stay close.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "app/config.h"
#include "app/secure_random.h"
#include "host/remote_host.h"
#include "peak_memory.h"
#include "protocol/file_transfer.h"
#include "protocol/messages.h"
#include "support/temp_dir.h"
#include "support/test_client.h"

namespace fs = std::filesystem;
using namespace tqr;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void make_file(const fs::path& path, std::size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1048576);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < mib; ++i) {
    for (auto& b : block) {
      x = x * 1103515245u + 12345u;
      b = static_cast<char>(x >> 24);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

double time_sha256sum(const fs::path& path) {
  const auto start = Clock::now();
  const std::string command = "sha256sum '" + path.string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("sha256sum failed");
  return seconds_since(start);
}

// Client to host: hash, metadata, chunks read from the file, completion; ends
// when the host reports "complete".
double client_to_host(test::TestClient& client, const fs::path& path) {
  const auto start = Clock::now();
  const std::string id = app::random_hex_id();
  const auto size = fs::file_size(path);
  client.send_message(
      protocol::MSG_FILE_META,
      protocol::file_meta_payload(id, path.filename().string(), size, protocol::file_sha256(path)));
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> chunk(protocol::FILE_CHUNK_BYTES);
  while (in) {
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    chunk.resize(got);
    client.send_message(protocol::MSG_FILE_CHUNK, chunk);
    chunk.resize(protocol::FILE_CHUNK_BYTES);
  }
  client.send_message(protocol::MSG_FILE_COMPLETE, protocol::file_complete_payload(id));
  for (;;) {
    const auto status = client.read_message_of(protocol::MSG_FILE_STATUS);
    if (!status) throw std::runtime_error("no status from the host");
    if (status->text().find("\"complete\"") != std::string::npos) break;
  }
  return seconds_since(start);
}

// Host to client: the host's send_file_to_clients, received with IncomingFile.
double host_to_client(host::RemoteHost& host, boost::asio::io_context& io, test::TestClient& client,
                      const fs::path& path, const fs::path& folder) {
  const auto start = Clock::now();
  auto sent = host.submit_send_file_to_clients(io.get_executor(), path);
  const auto meta = client.read_message_of(protocol::MSG_FILE_META);
  if (!meta) throw std::runtime_error("no metadata from the host");
  protocol::IncomingFile file(nlohmann::ordered_json::parse(meta->text()), folder);
  for (;;) {
    auto frame = client.read_message();
    if (!frame) throw std::runtime_error("the host stopped sending");
    if (frame->type == protocol::MSG_FILE_CHUNK) file.write(frame->payload);
    if (frame->type == protocol::MSG_FILE_COMPLETE) {
      file.finish(nlohmann::ordered_json::parse(frame->text())["id"].get<std::string>());
      break;
    }
  }
  if (sent.get() != 1) throw std::runtime_error("the host counted no whole transfer");
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
  test::TempDir work("tqr-bench");
  setenv("HOME", work.path().c_str(), 1);
  const fs::path config_dir = work / "config";
  fs::create_directories(config_dir);
  app::HostConfig config(config_dir);
  config.port = 0;
  boost::asio::io_context io;
  host::RemoteHost host(config);
  host.allow_free_ports_for_tests();
  std::thread loop([&] {
    boost::asio::co_spawn(io, host.serve(), [](std::exception_ptr) {});
    io.run();
  });
  std::uint16_t port = 0;
  while (port == 0) {
    std::promise<std::uint16_t> p;
    boost::asio::post(io, [&] { p.set_value(host.listening_port()); });
    port = p.get_future().get();
  }
  test::TestClient client("127.0.0.1", port, std::chrono::seconds(120));
  test::AuthOptions options;
  options.pairing_key = config.pairing_key();
  client.authenticate(options);
  const fs::path incoming = work / "Downloads" / "Tarvok Remote Incoming";

  std::printf("file transfer over loopback TLS, %zu MiB\n", mib);
  for (const std::size_t size : {std::size_t{64}, mib}) {
    const fs::path source = work / ("source-" + std::to_string(size) + ".bin");
    make_file(source, size);
    const double hash = time_sha256sum(source);
    const double up = client_to_host(client, source);
    fs::remove_all(incoming);
    const double down = host_to_client(host, io, client, source, work / "received");
    fs::remove_all(work / "received");
    std::printf(
        "%6zu MiB: sha256sum %.2f s | client->host %.2f s (%.2fx) | host->client %.2f s "
        "(%.2fx) | process peak %ld MiB\n",
        size, hash, up, up / hash, down, down / hash, tqr::bench::peak_kib() / 1024);
    fs::remove(source);
  }
  client.close();
  boost::asio::post(io, [&] { host.shutdown(); });
  loop.join();
  return 0;
}
