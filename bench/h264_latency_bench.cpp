// H.264 latency figures, printed as median and 95th percentile:
//  1. host: from the encoder's output read (the read that brought an access
//     unit's last bytes) to the connection accepting its MSG_H264_FRAME, with
//     FFmpeg grabbing a 1920x1080 Xvfb display through libx264, over TLS on loopback;
//  2. libx264 encoder speed at 1920x1080 with the host's settings (a lavfi
//     source in place of the grab, so the encoder, not the grab's rate, is the limit);
//  3. viewer decoder: from feed() of an access unit to its picture at the
//     callback, fed at 30 units a second.
// Needs ffmpeg, Xvfb and openssl.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "host/client_connection.h"
#include "host/h264_stream.h"
#include "support/x11/xvfb.h"
#include "video/annex_b.h"
#include "video/ffmpeg.h"
#include "video/h264_rate_control.h"
#include "video/viewer_decoder.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void report(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%s: no samples\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s: n=%zu median %.2f ms, p95 %.2f ms\n", what, ms.size(), ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void host_latency(const fs::path& dir) {
  tqr::test::XvfbDisplay display(1920, 1080);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench -days 1 -keyout '" + key +
      "' -out '" + cert + "' 2>/dev/null";
  if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl failed");

  asio::io_context io;
  asio::thread_pool workers(2);
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain_file(cert);
  server_tls.use_private_key_file(key, asio::ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();

  std::vector<double> latencies;
  std::size_t sent = 0;
  tqr::host::StreamTotals totals;
  tqr::host::H264StreamContext context;
  context.desktop_size = [] { return std::pair<int, int>(1920, 1080); };
  context.workers = &workers;
  context.run_jpeg = []() -> asio::awaitable<void> { co_return; };
  context.on_sent = [&](const tqr::host::AccessUnitTiming& t) {
    if (++sent > 30) latencies.push_back(ms_between(t.read, t.written));  // after start-up
  };
  std::shared_ptr<tqr::host::ClientConnection> connection;
  const auto started = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        socket.set_option(asio::ip::tcp::no_delay(true));
        connection = std::make_shared<tqr::host::ClientConnection>(
            tqr::host::TlsStream(std::move(socket), server_tls));
        co_await connection->stream().async_handshake(asio::ssl::stream_base::server,
                                                      asio::use_awaitable);
        co_await tqr::host::stream_video(*connection, totals, context);
      },
      [](std::exception_ptr) {});
  std::thread loop([&] { io.run(); });

  // The client reads and discards every message as fast as it comes.
  asio::io_context client_io;
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> client(client_io, client_tls);
  client.next_layer().connect({asio::ip::address_v4::loopback(), port});
  client.handshake(asio::ssl::stream_base::client);
  std::thread reader([&] {
    std::vector<unsigned char> buffer;
    boost::system::error_code ec;
    for (;;) {
      unsigned char header[5];
      asio::read(client, asio::buffer(header), ec);
      if (ec) return;
      const std::size_t length = std::size_t{header[1]} << 24 | std::size_t{header[2]} << 16 |
                                 std::size_t{header[3]} << 8 | header[4];
      buffer.resize(length);
      asio::read(client, asio::buffer(buffer), ec);
      if (ec) return;
    }
  });
  std::this_thread::sleep_for(12s);
  std::promise<double> done;
  asio::post(io, [&] {
    done.set_value(static_cast<double>(totals.frames) /
                   std::chrono::duration<double>(Clock::now() - started).count());
    connection->close();
  });
  const double fps = done.get_future().get();
  reader.join();
  std::this_thread::sleep_for(3s);  // the encoder's 2 s of grace
  io.stop();
  loop.join();
  workers.join();
  report("host: encoder output read -> MSG_H264_FRAME accepted (1920x1080 x11grab, libx264)",
         latencies);
  std::printf("host: %.1f access units per second sent over 12 s (grab at %d while it keeps up)\n",
              fps, tqr::video::H264_FAST_CAPTURE_FPS);
}

void encoder_fps(const fs::path& ffmpeg) {
  auto command = tqr::video::build_h264_command(ffmpeg, "libx264", 1920, 6'000'000,
                                                tqr::video::gdigrab_input({0, 0, 1920, 1080, true}),
                                                tqr::video::H264_CAPTURE_FPS);
  // Replace the grab by a 1920x1080 test source and the pipe by the null muxer.
  const auto an = std::find(command.begin(), command.end(), "-an");
  std::vector<std::string> args{
      "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
      "-frames:v",    "600"};
  args.insert(args.end(), an, std::find(an, command.end(), std::string("-f")));
  for (const char* a : {"-f", "null", "-"}) args.push_back(a);
  std::string line = ffmpeg.string();
  for (const auto& a : args) line += " '" + a + "'";
  const auto begin = Clock::now();
  if (std::system(line.c_str()) != 0) throw std::runtime_error("encoder run failed");
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf(
      "encoder: libx264 1920x1080, host settings: %.1f frames per second (600 frames in %.2f s)\n",
      600 / seconds, seconds);
}

// Which of 100 places along the top of a decoded picture holds the white
// square the test stream draws there (its unit's index plus one, modulo 100); -1
// when none does. `bmp` is a bottom-up 24-bit BMP of 1920x1080.
// The index a decoded picture carries (see decoder_latency), or -1.
int marker_of(const tqr::video::DecodedPicture& picture) {
  if (picture.width() != 1920 || picture.height() != 1080) return -1;
  constexpr std::size_t STRIDE = 1920 * 4;
  static thread_local std::vector<std::uint8_t> pixels;
  pixels.resize(STRIDE * 1080);
  picture.write_bgrx(pixels.data(), STRIDE);
  const std::uint8_t* row = pixels.data() + 8 * STRIDE;  // 8 pixels from the top
  for (int place = 0; place < 100; ++place) {
    const std::uint8_t* pixel = row + (place * 16 + 8) * 4;
    if (pixel[0] > 160 && pixel[1] > 160 && pixel[2] > 160) return place;
  }
  return -1;
}

void decoder_latency(const fs::path& dir) {
  // Each picture carries its own index: a white square in one of 100 places
  // on a black strip at the top, so a picture is paired with its own unit
  // whatever the decoder holds back or loses.
  const fs::path file = dir / "decode.h264";
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 "
      "-f lavfi -i color=c=white:size=16x16:rate=30 -filter_complex "
      "\"[0]drawbox=x=0:y=0:w=1600:h=16:color=black:t=fill[a];[a][1]overlay=x='mod(n,100)*16':y="
      "0\" "
      "-frames:v 300 -c:v libx264 -preset ultrafast -tune zerolatency -b:v 6M -g 30 -bf 0 "
      "-bsf:v h264_metadata=aud=insert -f h264 '" +
      file.string() + "'";
  if (std::system(make.c_str()) != 0) throw std::runtime_error("ffmpeg failed");
  std::ifstream in(file, std::ios::binary);
  const tqr::video::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  tqr::video::H264AccessUnitParser parser;
  auto units = parser.feed(bytes);
  auto last = parser.feed(tqr::video::Bytes{0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 9});
  units.insert(units.end(), last.begin(), last.end());

  std::mutex mutex;
  std::vector<Clock::time_point> fed;
  std::vector<std::pair<Clock::time_point, int>> shown;  // arrival, marker
  tqr::video::H264ViewerDecoder decoder([&](const tqr::video::DecodedPicture& picture) {
    const auto at = Clock::now();
    const int marker = marker_of(picture);
    std::lock_guard lock(mutex);
    shown.emplace_back(at, marker);
  });
  decoder.start();
  // The first (key) unit, then a pause, so that the decoder's start is not
  // counted in the first units' times.
  auto next = Clock::now();
  for (const auto& unit : units) {
    std::this_thread::sleep_until(next);
    {
      std::lock_guard lock(mutex);
      fed.push_back(Clock::now());
    }
    decoder.feed(unit);
    next += &unit == &units.front() ? std::chrono::microseconds(2s) : 33333us;
  }
  std::this_thread::sleep_for(1s);
  decoder.close();
  std::vector<double> ms;
  std::lock_guard lock(mutex);
  // Each picture belongs to the last unit fed before it arrived whose index
  // has its marker (units 100 apart are 3.3 s apart). The overlay's frame
  // count starts at 1 here: unit i carries marker (i + 1) mod 100.
  std::size_t unmarked = 0;
  for (const auto& [at, marker] : shown) {
    if (marker < 0) {
      ++unmarked;
      continue;
    }
    for (std::size_t i = fed.size(); i-- > 0;) {
      if (fed[i] <= at && static_cast<int>((i + 1) % 100) == marker) {
        if (i >= 10) ms.push_back(ms_between(fed[i], at));
        break;
      }
    }
  }
  report("decoder: feed -> picture at the callback (1920x1080, 30 units/s)", ms);
  std::printf("decoder: %zu units fed, %zu pictures (%zu without a readable index)\n", fed.size(),
              shown.size(), unmarked);
}

}  // namespace

int main() {
  const auto ffmpeg = tqr::video::ffmpeg_path();
  if (!ffmpeg || !tqr::test::xvfb_available()) {
    std::printf("needs ffmpeg and Xvfb\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("tqr-h264-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  host_latency(dir);
  encoder_fps(*ffmpeg);
  decoder_latency(dir);
  fs::remove_all(dir);
  return 0;
}
