#include "host/h264_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "app/config.h"
#include "app/text.h"
#include "host/client_connection.h"
#include "platform/input.h"
#include "protocol/messages.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/user_key.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"
#include "video/annex_b.h"
#include "video/flv.h"

namespace tqr::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using namespace asio::experimental::awaitable_operators;

// A TLS listener on loopback whose one connection runs stream_video, with a
// JPEG stand-in that sends small MSG_FRAME pictures (the real JPEG stream is
// tested on its own) and counts its runs.
class StreamHarness {
 public:
  // `socket_queue_counted` false: the connection measures as on Windows, which
  // cannot count the socket's unsent bytes (ClientConnection::ignore_socket_queue).
  explicit StreamHarness(bool socket_queue_counted = true)
      : socket_queue_counted_(socket_queue_counted), ssl_(asio::ssl::context::tls_server) {
    config_.emplace(dir_.path());
    ssl_.use_certificate_chain_file(config_->cert_path.string());
    ssl_.use_private_key_file(config_->key_path.string(), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    context.desktop_size = [] { return std::pair<int, int>(640, 480); };
    context.primary_monitor = [] { return platform::MonitorRect{0, 0, 640, 480, true}; };
    context.max_width = 1920;
    context.workers = &workers_;
    context.run_jpeg = [this]() -> asio::awaitable<void> {
      ++jpeg_runs;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      const std::vector<unsigned char> picture{0xFF, 0xD8, 0xFF, 0xD9};
      for (;;) {
        co_await connection_->send_message(protocol::MSG_FRAME, picture);
        timer.expires_after(50ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    asio::co_spawn(io_, serve(), [this](std::exception_ptr e) { ended_.set_value(e); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StreamHarness() {
    asio::post(io_, [this] {
      if (connection_) connection_->close();
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    ended_future_.wait_for(15s);
    io_.stop();
    thread_.join();
    workers_.join();
  }

  std::unique_ptr<test::TestClient> connect(std::chrono::milliseconds timeout = 10s) {
    return std::make_unique<test::TestClient>("127.0.0.1", acceptor_.local_endpoint().port(),
                                              timeout);
  }
  // How stream_video ended, once it has.
  std::exception_ptr wait_ended() {
    EXPECT_EQ(ended_future_.wait_for(15s), std::future_status::ready);
    return ended_future_.get();
  }
  StreamTotals totals() {
    std::promise<StreamTotals> p;
    asio::post(io_, [&] { p.set_value(totals_); });
    return p.get_future().get();
  }

  H264StreamContext context;
  std::atomic<int> jpeg_runs{0};

 private:
  asio::awaitable<void> serve() {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    connection_ = std::make_shared<ClientConnection>(TlsStream(std::move(socket), ssl_));
    if (!socket_queue_counted_) connection_->ignore_socket_queue();
    co_await connection_->stream().async_handshake(asio::ssl::stream_base::server,
                                                   asio::use_awaitable);
    // As in a real session, the client's end of the connection (seen by the
    // reading task) cancels the video task. `||` cancels the other side only
    // when one side succeeds, so the reader returns rather than throws.
    auto outcome = co_await (stream_video(*connection_, totals_, context) || read_until_closed());
    if (outcome.index() == 1) throw boost::system::system_error(std::get<1>(outcome));
  }
  asio::awaitable<boost::system::error_code> read_until_closed() {
    try {
      for (;;) co_await connection_->read_message();
    } catch (const boost::system::system_error& e) {
      co_return e.code();
    }
  }

  bool socket_queue_counted_;
  test::IsolatedUserKey user_key_;
  TempDir dir_;
  std::optional<app::HostConfig> config_;
  asio::io_context io_;
  // Keeps the loop thread alive after the stream ended, for totals().
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_{io_.get_executor()};
  asio::thread_pool workers_{2};
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_{io_};
  std::shared_ptr<ClientConnection> connection_;
  StreamTotals totals_;
  std::promise<std::exception_ptr> ended_;
  std::shared_future<std::exception_ptr> ended_future_ = ended_.get_future().share();
  std::thread thread_;
};

// A script standing in for FFmpeg: it passes every encoder probe (they write
// to the null device) and, as the encoder, runs `encoder` after noting its
// arguments in "runs".
class FakeEncoder {
 public:
  explicit FakeEncoder(const std::string& encoder)
      : env_("TARVOK_QUEST_FFMPEG", (dir_ / "fake-ffmpeg").string().c_str()) {
    const fs::path path = dir_ / "fake-ffmpeg";
    test::write_file(path, "#!/bin/sh\ncase \"$*\" in *' null '*) exit 0;; esac\necho \"$*\" >> '" +
                               (dir_ / "runs").string() + "'\n" + encoder + "\n");
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(dir_ / "runs"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path file(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  test::ScopedEnv env_;
};

std::vector<int> nal_types(const std::vector<unsigned char>& unit) {
  std::vector<int> types;
  for (const auto at : video::start_codes(unit)) {
    types.push_back(video::annex_b_nal_type(video::ByteView(unit).subspan(at)));
  }
  return types;
}

bool contains(const std::vector<int>& v, int x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(H264Stream, FailingEncodersFallBackToJpegOnTheSameConnection) {
  struct Case {
    std::string encoder;
    std::string reason;
  } cases[] = {
      {"exit 0", "FFmpeg H.264 ended unexpectedly"},
      {"echo 'Unknown input format' >&2; exit 1", "FFmpeg H.264 ended unexpectedly"},
      {"exec sleep 30", "FFmpeg H.264 produced no output before timeout"},
      {"yes 'garbage without start codes' | head -c 9000000; exec sleep 30",
       "FFmpeg H.264 output is not FLV"},
      // An FLV header, then metadata tags without end and never a picture.
      {"printf 'FLV\\001\\001\\000\\000\\000\\011\\000\\000\\000\\000'; "
       "while :; do printf '\\022\\000\\000\\001\\000\\000\\000\\000\\000\\000\\000x"
       "\\000\\000\\000\\014'; done | head -c 9000000; exec sleep 30",
       "FFmpeg H.264 produced no complete frame before timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    test::LogCapture log;
    FakeEncoder fake(c.encoder);
    StreamHarness harness;
    auto client = harness.connect();
    const auto mode = client->read_message_of(protocol::MSG_VIDEO_MODE);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->text(), R"({"codec":"jpeg","width":640,"height":480})");
    const auto picture = client->read_message();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->type, protocol::MSG_FRAME);
    EXPECT_EQ(harness.jpeg_runs, 1);
    EXPECT_EQ(log.find(spdlog::level::warn, "H.264 unavailable, falling back to JPEG: " + c.reason)
                  .size(),
              1u);
    EXPECT_EQ(log.find(spdlog::level::info, "H.264 session ended after 0 frames").size(), 1u);
    EXPECT_EQ(fake.runs().size(), 1u);
  }
}

TEST(H264Stream, NoEncoderFallsBackBeforeAnyPass) {
  test::LogCapture log;
  TempDir dir;
  const fs::path broken = dir / "ffmpeg";
  test::write_file(broken, "#!/bin/sh\nexit 1\n");
  fs::permissions(broken, fs::perms::owner_all, fs::perm_options::add);
  test::ScopedEnv env("TARVOK_QUEST_FFMPEG", broken.string().c_str());
  StreamHarness harness;
  auto client = harness.connect();
  ASSERT_TRUE(client->read_message_of(protocol::MSG_VIDEO_MODE));
  EXPECT_EQ(log.find(spdlog::level::warn,
                     "H.264 unavailable, falling back to JPEG: No compatible H.264 encoder is "
                     "available")
                .size(),
            1u);
  EXPECT_TRUE(log.find(spdlog::level::info, "H.264 session ended").empty());
}

TEST(H264Stream, ClosedConnectionEndsTheTaskAndTheEncoder) {
  TempDir dir;
  const fs::path pid_file = dir / "encoder.pid";
  // An encoder that never writes: only the client's leaving can end the pass.
  FakeEncoder fake("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  StreamHarness harness;
  auto client = harness.connect();
  const auto started = std::chrono::steady_clock::now();
  while (test::read_file(pid_file).empty() && std::chrono::steady_clock::now() < started + 10s)
    std::this_thread::sleep_for(20ms);
  const std::string pid = app::trim_whitespace(test::read_file(pid_file));
  ASSERT_FALSE(pid.empty()) << "the encoder never started";
  ASSERT_TRUE(fs::exists("/proc/" + pid));

  client->close();
  EXPECT_TRUE(harness.wait_ended());
  // Cancelled, not failed: no fall-back to JPEG, and the encoder was stopped
  // (and reaped) before the task ended.
  EXPECT_EQ(harness.jpeg_runs, 0);
  EXPECT_FALSE(fs::exists("/proc/" + pid));
  EXPECT_EQ(fake.runs().size(), 1u);
}

TEST(H264Stream, RealEncoderStreamsAccessUnitsFromXvfb) {
  if (!fs::exists("/usr/bin/ffmpeg") || !test::xvfb_available())
    GTEST_SKIP() << "ffmpeg or Xvfb is not installed";
  test::ScopedEnv env("TARVOK_QUEST_FFMPEG", "/usr/bin/ffmpeg");
  test::XvfbDisplay x(640, 480);  // also the DISPLAY that the encoder grabs
  test::LogCapture log;
  StreamHarness harness;
  auto client = harness.connect();
  std::vector<std::vector<unsigned char>> units;
  while (units.size() < 70) {
    auto frame = client->read_message();
    ASSERT_TRUE(frame) << "no access unit in time";
    ASSERT_EQ(frame->type, protocol::MSG_H264_FRAME);
    units.push_back(std::move(frame->payload));
  }
  const auto first = nal_types(units[0]);
  EXPECT_TRUE(video::access_unit_is_key(units[0]));
  EXPECT_TRUE(contains(first, video::NAL_SPS));
  EXPECT_TRUE(contains(first, video::NAL_PPS));
  EXPECT_TRUE(contains(first, video::NAL_IDR_SLICE));
  EXPECT_TRUE(contains(first, video::NAL_AUD));
  for (std::size_t i = 1; i < units.size(); ++i) {
    EXPECT_EQ(nal_types(units[i]).front(), video::NAL_AUD) << i;
  }
  // The fast capture rate, with a key picture once a second: every 60.
  EXPECT_TRUE(video::access_unit_is_key(units[60]));
  EXPECT_FALSE(video::access_unit_is_key(units[59]));
  EXPECT_FALSE(video::access_unit_is_key(units[30]));
  client->close();
  EXPECT_TRUE(harness.wait_ended());
  const auto totals = harness.totals();
  EXPECT_GE(totals.frames, 70u);
  EXPECT_EQ(totals.dropped, 0u);
  EXPECT_EQ(log.find(spdlog::level::info, "H.264 session ended after ").size(), 1u);
  EXPECT_EQ(harness.jpeg_runs, 0);
}

// Where the display says when it changes, the host grabs and feeds the
// encoder: each change and pointer move goes out at once, a still screen once
// a second; the encoder is never judged by how many pictures it gives.
TEST(H264Stream, RealEncoderFedByTheHostSendsChangesAtOnceAndAStillScreenOnceASecond) {
  if (!fs::exists("/usr/bin/ffmpeg") || !test::xvfb_available())
    GTEST_SKIP() << "ffmpeg or Xvfb is not installed";
  test::ScopedEnv env("TARVOK_QUEST_FFMPEG", "/usr/bin/ffmpeg");
  test::XvfbDisplay x(640, 480);
  test::X11TestClient painter;
  painter.paint(0, 0, 640, 480, {30, 30, 30});
  test::LogCapture log;
  StreamHarness harness;
  harness.context.make_capturer = &platform::ScreenCapturer::create;
  harness.context.make_changes = &platform::ScreenChanges::create;
  auto client = harness.connect();
  auto next_unit = [&client] {
    auto frame = client->read_message();
    EXPECT_TRUE(frame) << "no access unit in time";
    EXPECT_TRUE(frame && frame->type == protocol::MSG_H264_FRAME);
    return frame ? frame->payload : std::vector<unsigned char>{};
  };
  const auto first = next_unit();
  EXPECT_TRUE(video::access_unit_is_key(first));
  EXPECT_TRUE(contains(nal_types(first), video::NAL_SPS));

  // A still screen: about one picture a second.
  const auto still_from = std::chrono::steady_clock::now();
  int still_units = 0;
  while (std::chrono::steady_clock::now() - still_from < 2500ms) {
    if (next_unit().empty()) break;
    ++still_units;
  }
  EXPECT_GE(still_units, 2);
  EXPECT_LE(still_units, 4);

  // Ten changes and ten pointer moves, 50 ms apart: each one is a picture, far
  // more than the still screen's one a second.
  auto injector = platform::InputInjector::create();
  const auto busy_from = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    painter.paint(20 * i, 20, 20, 20, {200, static_cast<std::uint8_t>(20 * i), 0});
    std::this_thread::sleep_for(50ms);
    injector->move_pointer(300 + 10 * i, 200);
    std::this_thread::sleep_for(50ms);
  }
  int busy_units = 0;
  while (busy_units < 15 && std::chrono::steady_clock::now() - busy_from < 3s) {
    if (next_unit().empty()) break;
    ++busy_units;
  }
  EXPECT_GE(busy_units, 15) << "changes and pointer moves did not each send a picture";

  client->close();
  EXPECT_TRUE(harness.wait_ended());
  EXPECT_EQ(harness.totals().dropped, 0u);
  EXPECT_TRUE(log.find(spdlog::level::info, "H.264 capture down to").empty());
  EXPECT_EQ(harness.jpeg_runs, 0);
}

// 30 large pictures of libx264 in FLV as the encoder writes them, one key
// picture at the start and a delimiter before each: the stream's header
// (file header, metadata, sequence header) in one file and its picture tags
// in another, with each access unit's place.
struct RecordedStream {
  fs::path header;
  fs::path pictures;
  std::map<std::vector<unsigned char>, int> index;
};

RecordedStream record_stream(const TempDir& dir) {
  RecordedStream recorded{dir / "header.flv", dir / "pictures.flv", {}};
  const fs::path whole = dir / "loop.flv";
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=30 -frames:v 30 "
      "-c:v libx264 -preset ultrafast -qp 5 -g 30 -bf 0 -bsf:v h264_metadata=aud=insert "
      "-flvflags no_duration_filesize -f flv '" +
      whole.string() + "'";
  EXPECT_EQ(std::system(make.c_str()), 0);
  const std::string bytes = test::read_file(whole);
  // Tags from the first picture on; what comes before is the header.
  std::size_t at = 13;
  while (at + 11 <= bytes.size()) {
    const auto tag = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
    if (tag[0] == 9 && tag[12] == 1) break;  // a video tag of NAL units
    at += 11 + (std::size_t{tag[1]} << 16 | std::size_t{tag[2]} << 8 | tag[3]) + 4;
  }
  test::write_file(recorded.header, bytes.substr(0, at));
  test::write_file(recorded.pictures, bytes.substr(at));
  video::FlvAccessUnitReader reader(H264_OUTPUT_LIMIT);
  const auto units = reader.feed(
      video::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(units.size(), 30u);
  for (std::size_t i = 0; i < units.size(); ++i)
    recorded.index[std::vector<unsigned char>(units[i].begin(), units[i].end())] =
        static_cast<int>(i);
  return recorded;
}

// The fake encoder writes the header once, then plays the pictures over and
// over, about 100 a second.
std::string replay(const RecordedStream& recorded) {
  return "cat '" + recorded.header.string() + "'; while :; do cat '" + recorded.pictures.string() +
         "'; sleep 0.3; done";
}

TEST(H264Stream, SlowReaderLosesNonKeyUnitsAndStepsTheBitrateDown) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const RecordedStream recorded = record_stream(dir);
  ASSERT_EQ(recorded.index.size(), 30u);
  const struct {
    const char* what;
    bool socket_queue_counted;
  } cases[] = {
      {"the socket's unsent bytes counted (Linux)", true},
      // Only the host's own queue tells: units count until their writes complete.
      {"the socket's unsent bytes unknown (Windows)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEncoder fake(replay(recorded));
    test::LogCapture log;
    StreamHarness harness(c.socket_queue_counted);
    auto client = harness.connect();
    client->set_receive_buffer(16384);

    std::vector<int> received;
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (fake.runs().size() < 2 && std::chrono::steady_clock::now() < end) {
      auto frame = client->read_message();
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->type, protocol::MSG_H264_FRAME);
      const auto found = recorded.index.find(frame->payload);
      ASSERT_NE(found, recorded.index.end()) << "a unit that the encoder never wrote";
      received.push_back(found->second);
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_EQ(fake.runs().size(), 2u) << "the encoder was not restarted";
    // Read what the host had queued before the restart, where the gaps are.
    client->set_receive_timeout(3s);
    for (int i = 0; i < 150; ++i) {
      auto frame = client->read_message();
      if (!frame) break;
      const auto found = recorded.index.find(frame->payload);
      ASSERT_NE(found, recorded.index.end()) << "a unit that the encoder never wrote";
      received.push_back(found->second);
    }
    // The harness's screen is 640 wide: the ladder starts 4,000,000, 2,666,666.
    EXPECT_NE(fake.runs()[0].find("-b:v 4000000 "), std::string::npos) << fake.runs()[0];
    EXPECT_NE(fake.runs()[1].find("-b:v 2666666 "), std::string::npos) << fake.runs()[1];
    EXPECT_EQ(log.find(spdlog::level::info, "H.264 bitrate down to 2.7 Mbit/s").size(), 1u);

    // Units were dropped, but never a key unit: every time the order goes back,
    // it goes back to the key picture at the start of the file. A gap is a jump
    // forward, or a return to the start before the file's last unit.
    EXPECT_GT(harness.totals().dropped, 0u);
    bool skipped = false;
    for (std::size_t i = 1; i < received.size(); ++i) {
      if (received[i] <= received[i - 1]) {
        EXPECT_EQ(received[i], 0) << "a key unit went missing at " << i;
        skipped |= received[i - 1] != 29;
      } else if (received[i] != received[i - 1] + 1) {
        skipped = true;
      }
    }
    EXPECT_TRUE(skipped);
  }
}

TEST(H264Stream, AnEncoderThatFallsBehindTheFastCaptureIsRestartedAtThirty) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const RecordedStream recorded = record_stream(dir);
  // Told to grab 60 a second, this encoder gives 20 (30 units every 1.5 s), as
  // on a machine too slow for it; at any other rate it gives about 90.
  FakeEncoder fake("case \"$*\" in *'-framerate 60 '*) pause=1.5;; *) pause=0.3;; esac; cat '" +
                   recorded.header.string() + "'; while :; do cat '" + recorded.pictures.string() +
                   "'; sleep $pause; done");
  test::LogCapture log;
  StreamHarness harness;
  auto client = harness.connect();
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::size_t after_restart = 0;
  while (after_restart < 60 && std::chrono::steady_clock::now() < end) {
    auto frame = client->read_message();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->type, protocol::MSG_H264_FRAME);
    if (fake.runs().size() >= 2) ++after_restart;
  }
  ASSERT_EQ(fake.runs().size(), 2u) << "the encoder was not restarted";
  EXPECT_NE(fake.runs()[0].find("-framerate 60 "), std::string::npos) << fake.runs()[0];
  EXPECT_NE(fake.runs()[1].find("-framerate 30 "), std::string::npos) << fake.runs()[1];
  // The bitrate is not what changed; the stream goes on in H.264.
  EXPECT_NE(fake.runs()[1].find("-b:v 4000000 "), std::string::npos) << fake.runs()[1];
  EXPECT_EQ(log.find(spdlog::level::info,
                     "H.264 capture down to 30 fps: the encoder does not keep up with 60")
                .size(),
            1u);
  EXPECT_EQ(after_restart, 60u);
  EXPECT_EQ(harness.jpeg_runs, 0);
  // At 30 it is not judged again: the same encoder goes on.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(client->read_message());
  EXPECT_EQ(fake.runs().size(), 2u);
}

TEST(H264Stream, AtTheBottomRungTheEncoderKeepsRunningAndUnitsKeepBeingDropped) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const RecordedStream recorded = record_stream(dir);
  FakeEncoder fake(replay(recorded));
  StreamHarness harness;
  auto client = harness.connect();
  client->set_receive_buffer(16384);
  // Reads slowly until `done`, or for at most `limit`.
  auto read_slowly = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      auto frame = client->read_message();
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->type, protocol::MSG_H264_FRAME);
      std::this_thread::sleep_for(25ms);
    }
  };

  // Down the whole ladder of a 640-wide screen: one encoder per rung.
  read_slowly([&] { return fake.runs().size() >= 5; }, 90s);
  ASSERT_EQ(fake.runs().size(), 5u);
  EXPECT_NE(fake.runs()[4].find("-b:v 666666 "), std::string::npos) << fake.runs()[4];
  const auto dropped_at_bottom = harness.totals().dropped;

  // Three more review windows of loss: the same encoder goes on.
  read_slowly([] { return false; }, 13s);
  EXPECT_EQ(fake.runs().size(), 5u) << "the encoder was restarted at the bottom rung";
  EXPECT_GT(harness.totals().dropped, dropped_at_bottom) << "units are no longer dropped";
}

}  // namespace
}  // namespace tqr::host
