/*
 * Tests the host's local control port, a line-based JSON service one port above the main one, and
 * the device requests made through it. Most tests start a real host, connect simulated headsets
 * over the normal protocol and send commands over the control port. A media request travels from
 * the control port to a headset, whose status and media replies change the state that later status
 * commands return. Raw sockets and a fake service stand in for a badly behaved caller or host, and
 * the response reader is also tested by itself with lines cut into pieces.
 */
#include "host/control_port.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "host_fixture.h"
#include "platform/host_name.h"
#include "protocol/messages.h"
#include "support/free_port.h"

namespace tqr::host {
namespace {

namespace fs = std::filesystem;
using test::AuthOptions;
using test::HostFixture;
using test::Json;
using test::TestClient;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Holds a running host and the ways to talk to it: authenticated headsets, control requests
// through the client function, and raw lines that bypass its checks.
struct ControlFixture {
  // A pair of ports is needed because the control port is the configured port plus one.
  ControlFixture() : host(test::free_port_pair()) {}

  std::unique_ptr<TestClient> headset(const std::string& device,
                                      std::vector<std::string> features) {
    auto c = host.connect();
    AuthOptions options;
    options.pairing_key = host.config->pairing_key();
    options.device = device;
    options.features = std::move(features);
    // This is an EXPECT because a fatal ASSERT contains a plain return and cannot be used in a
    // function that returns a value.
    EXPECT_EQ(c->authenticate(options)["type"], "auth_ok");
    return c;
  }
  Json request(const Json& r) { return local_control_request(*host.config, r, 5.0); }
  // Returns the refusal's text. The bracketed text for an accepted request differs from the errors
  // in the tables, so a wrongly accepted one fails the comparison.
  std::string refused(const Json& r) {
    try {
      request(r);
    } catch (const ControlError& e) {
      return e.what();
    }
    return "(accepted)";
  }
  // One raw line to the control port, and the raw answer up to the close.
  std::string raw(const std::string& bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(),
                                 static_cast<std::uint16_t>(host.config->port + 1)));
    asio::write(socket, asio::buffer(bytes));
    std::string answer;
    boost::system::error_code ec;
    // The read goes on until the host closes the connection; the error code takes the end of
    // stream, which would otherwise be thrown.
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
  }

  HostFixture host;
};

TEST(ControlPort, CommandsAndTheirRefusals) {
  ControlFixture f;
  EXPECT_NE(f.host.log_text().find("Local device control listening on 127.0.0.1:" +
                                   std::to_string(f.host.config->port + 1)),
            std::string::npos);
  auto quest = f.headset("Quest", {"stats", "ping"});
  auto camera = f.headset("Camera Quest", {"device_camera_v1", "Clipboard_Image"});
  ASSERT_TRUE(f.host.wait_for_clients(2));

  const Json clients = f.request({{"command", "clients"}});
  // Comparing the whole text also checks the order of the keys. The features come back lowercased
  // and sorted: "stats", "ping" is listed as "ping", "stats".
  EXPECT_EQ(
      clients.dump(),
      R"({"ok":true,"clients":[{"device":"Quest","video_codec":"jpeg","features":["ping","stats"]},)"
      R"({"device":"Camera Quest","video_codec":"jpeg","features":["clipboard_image","device_camera_v1"]}]})");

  // The duration is held between 300 and 3600 seconds: 10 is raised to 300 and 99999 is lowered to
  // 3600. An empty string counts as not given and yields 3600, and a device name of 90 characters
  // is cut to 80.
  const Json low = f.request({{"command", "force_jpeg"}, {"device", "Quest"}, {"duration", 10}});
  EXPECT_EQ(low.dump(), R"({"ok":true,"device":"Quest","forced_for":300,"reconnecting":0})");
  const Json high =
      f.request({{"command", "force_jpeg"}, {"device", "Quest"}, {"duration", 99999}});
  EXPECT_EQ(high["forced_for"], 3600);
  const Json fallback =
      f.request({{"command", "force_jpeg"}, {"device", std::string(90, 'd')}, {"duration", ""}});
  EXPECT_EQ(fallback["forced_for"], 3600);
  EXPECT_EQ(fallback["device"], std::string(80, 'd'));

  // An empty error in a row means that the request must be refused but the wording is left open.
  const struct {
    Json request;
    std::string error;
  } refusals[] = {
      {{{"command", "reboot"}}, "unknown command"},
      {Json::object(), "unknown command"},
      {{{"command", "device_request_status"}, {"id", "nope"}}, "unknown request"},
      {{{"command", "force_jpeg"}}, "device is required"},
      {{{"command", "request_device_media"}, {"action", "screen"}},
       "unsupported device capability"},
      {{{"command", "request_device_media"}, {"action", "microphone_clip"}},
       "no connected device offers this capability"},
      {{{"command", "request_device_media"}, {"action", "camera_snapshot"}, {"device", "quest"}},
       "no connected device offers this capability"},
      {{{"command", "force_jpeg"}, {"device", "Quest"}, {"duration", "soon"}}, ""},
  };
  for (const auto& r : refusals) {
    const std::string error = f.refused(r.request);
    if (r.error.empty()) {
      EXPECT_NE(error, "(accepted)") << r.request.dump();
    } else {
      EXPECT_EQ(error, r.error) << r.request.dump();
    }
  }
  EXPECT_NE(f.host.log_text().find("Local device control request failed: unknown command"),
            std::string::npos);
}

TEST(ControlPort, TokensAndMalformedLines) {
  ControlFixture f;
  const std::string token = f.host.config->control_token;
  // A wrong token and a missing one get the same answer.
  const std::string wrong = R"({"ok":false,"error":"local control authentication failed"})"
                            "\n";
  EXPECT_EQ(f.raw(R"({"token":"wrong","command":"clients"})"
                  "\n"),
            wrong);
  EXPECT_EQ(f.raw(R"({"command":"clients"})"
                  "\n"),
            wrong);
  EXPECT_EQ(f.host.log_text().find("Local device control request failed: local control"),
            std::string::npos)
      << "a refused token is not logged";

  // Builds a valid request of exactly the given size, newline included. The 3 taken off are the
  // closing quote, the brace and the newline, so 8192 is the largest line accepted and 8193 the
  // first one refused.
  const auto line = [&](std::size_t size) {
    std::string l = R"({"token":")" + token + R"(","command":"clients","pad":")";
    l += std::string(size - l.size() - 3, 'p') + "\"}\n";
    return l;
  };
  EXPECT_EQ(Json::parse(f.raw(line(8192)))["ok"], true);
  EXPECT_EQ(f.raw(line(8193)), R"({"ok":false,"error":"invalid handshake payload"})"
                               "\n");
  EXPECT_EQ(f.raw("\n"), R"({"ok":false,"error":"invalid handshake payload"})"
                         "\n");
  EXPECT_EQ(f.raw("[1]\n"), R"({"ok":false,"error":"handshake must be an object"})"
                            "\n");
  // Only the presence of an error text is checked here, not its wording.
  const Json bad_json = Json::parse(f.raw("{oops\n"));
  EXPECT_EQ(bad_json["ok"], false);
  EXPECT_FALSE(bad_json["error"].get<std::string>().empty());
  // Nesting is refused before the parser builds anything, the right token notwithstanding.
  EXPECT_EQ(f.raw(R"({"token":")" + token + R"(","command":"clients","pad":)" +
                  std::string(4000, '[') + std::string(4000, ']') + "}\n"),
            R"({"ok":false,"error":"JSON nested deeper than 32 levels"})"
            "\n");

  // A request whose line never comes is answered after 10 seconds with an empty error.
  const auto start = std::chrono::steady_clock::now();
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect(tcp::endpoint(asio::ip::address_v4::loopback(),
                               static_cast<std::uint16_t>(f.host.config->port + 1)));
  std::string answer;
  boost::system::error_code ec;
  // Blocks until the host gives up on the silent connection, answers and closes it.
  asio::read(silent, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(answer, R"({"ok":false,"error":""})"
                    "\n");
  // The lower bound is a second below the limit, leaving some slack in the timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

TEST(ControlPort, ClientSideLimits) {
  ControlFixture f;
  try {
    // The padding alone is longer than a control line may be, so the client function must refuse
    // before it sends.
    f.request({{"command", "clients"}, {"pad", std::string(8200, 'x')}});
    ADD_FAILURE() << "an over-long request was sent";
  } catch (const ControlError& e) {
    EXPECT_STREQ(e.what(), "local control request is too large");
  }

  // A fake service on another port pair: an endless answer, an answer nested
  // too deeply to be read, then no answer at all.
  f.host.stop();
  struct Reply {
    std::string bytes;
    const char* error;
  };
  const Reply replies[] = {
      {std::string(9000, 'x'), "local control response is too large"},
      {R"({"ok":true,"x":)" + std::string(40, '[') + std::string(40, ']') + "}\n",
       "invalid local control response"},
      {std::string(), "local control service closed without a response"},
  };
  for (const auto& r : replies) {
    const std::string& reply = r.bytes;
    asio::io_context io;
    // Binds the port that the stopped host used for control. This constructor enables address
    // reuse by default, so each round can bind it again soon after the last.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(),
                                             static_cast<std::uint16_t>(f.host.config->port + 1)));
    // The service reads the whole request line before it replies, so the client is past sending
    // and is judged on how it handles the answer. An empty reply makes it see a plain close.
    std::thread service([&] {
      tcp::socket peer = acceptor.accept();
      std::string line;
      asio::read_until(peer, asio::dynamic_buffer(line), '\n');
      asio::write(peer, asio::buffer(reply));
      boost::system::error_code ignored;
      // The client may already have hung up after an over-long answer, so an error here is
      // ignored.
      peer.shutdown(tcp::socket::shutdown_both, ignored);
    });
    try {
      local_control_request(*f.host.config, {{"command", "clients"}}, 5.0);
      ADD_FAILURE() << "no error";
    } catch (const ControlError& e) {
      EXPECT_STREQ(e.what(), r.error);
    }
    // The thread uses the acceptor and the reply by reference, so it has to end before this
    // round's variables are destroyed.
    service.join();
  }

  // A port without a control port is refused before anything is sent.
  const int real_port = f.host.config->port;
  // The control port would be one higher, and 65535 + 1 is no valid port. The error must name the
  // configured port.
  for (const int port : {65535, 70000, 0}) {
    f.host.config->port = port;
    try {
      local_control_request(*f.host.config, {{"command", "clients"}}, 1.0);
      ADD_FAILURE() << port << " was used";
    } catch (const ControlError& e) {
      EXPECT_NE(std::string(e.what()).find("port " + std::to_string(port)), std::string::npos)
          << e.what();
    }
  }
  // Puts the real port back before the fixture is torn down.
  f.host.config->port = real_port;
}

TEST(ControlResponseReader, JudgesTheAnswersLineHoweverItArrives) {
  const std::string start = R"({"ok":true,"x":")";
  // The 3 taken off are the closing quote, the brace and the newline that a case adds later. The
  // text is thus MAX_CONTROL_LINE - 1 long, and the line with its newline just reaches the limit.
  const std::string longest = start + std::string(MAX_CONTROL_LINE - 3 - start.size(), 'a') + "\"}";
  ASSERT_EQ(longest.size(), MAX_CONTROL_LINE - 1);
  // The limit applies to the line, not to what follows it. An error text is cut at its first NUL,
  // so "no such\0 command" becomes "no such"; if nothing is left, the general text is used. Only a
  // literal true counts as ok.
  const struct {
    const char* what;
    std::string bytes;
    std::optional<std::string> error;  // none: the response is taken
  } cases[] = {
      {"an answer", "{\"ok\":true,\"clients\":[]}\n", std::nullopt},
      {"an answer followed by more than the limit", "{\"ok\":true}\n" + std::string(9000, 'x'),
       std::nullopt},
      {"the longest line", longest + "\n", std::nullopt},
      {"one byte longer", longest + "a\n", "local control response is too large"},
      {"no line's end", std::string(9000, 'x'), "local control response is too large"},
      {"a refusal", "{\"ok\":false,\"error\":\"unknown command\"}\n", "unknown command"},
      {"neither ok nor error", "{\"clients\":[]}\n", "local control request failed"},
      {"a refusal with a NUL", "{\"ok\":false,\"error\":\"no such\\u0000 command\"}\n", "no such"},
      {"a refusal starting with a NUL", "{\"ok\":false,\"error\":\"\\u0000unknown\"}\n",
       "local control request failed"},
      {"ok not true", "{\"ok\":1}\n", "local control request failed"},
      {"not an object", "[true]\n", "invalid local control response"},
      {"not JSON", "ok\n", "invalid local control response"},
  };
  for (const auto& c : cases) {
    // Single bytes, blocks of 4096 and everything at once must lead to the same verdict. The last
    // size matters for the answer followed by 9000 more bytes, where one call receives 9012 bytes
    // and must still take the line.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      ControlResponseReader reader;
      std::optional<std::string> error;
      try {
        bool whole = false;
        // Feeding stops once the line is whole, as a caller would stop reading. Both feed() and
        // response() may throw the error that is compared below.
        for (std::size_t at = 0; at < c.bytes.size() && !whole; at += piece) {
          whole = reader.feed(std::string_view(c.bytes).substr(at, piece));
        }
        ASSERT_TRUE(whole);
        EXPECT_EQ(reader.response()["ok"], true);
      } catch (const ControlError& e) {
        error = e.what();
      }
      EXPECT_EQ(error, c.error);
    }
  }
}

// Builds a media message: the metadata's length in four bytes, highest first, then the metadata as
// JSON, then the raw media. Metadata of 300 bytes starts with 0, 0, 1, 44.
std::vector<unsigned char> media_payload(const Json& metadata,
                                         const std::vector<unsigned char>& media) {
  const std::string meta = metadata.dump();
  const auto n = static_cast<std::uint32_t>(meta.size());
  std::vector<unsigned char> out{static_cast<unsigned char>(n >> 24),
                                 static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  out.insert(out.end(), meta.begin(), meta.end());
  out.insert(out.end(), media.begin(), media.end());
  return out;
}

TEST(DeviceRequests, AHeadsetAnswersThroughStatusAndMedia) {
  ControlFixture f;
  auto plain = f.headset("Quest", {});
  auto camera = f.headset("Camera Quest", {"device_camera_v1"});
  ASSERT_TRUE(f.host.wait_for_clients(2));

  // No device is named, so the host picks the headset that offers the camera. The 200 ms asked for
  // reach the headset as 1000.
  const Json created = f.request(
      {{"command", "request_device_media"}, {"action", "camera_snapshot"}, {"duration_ms", 200}});
  EXPECT_EQ(created["state"], "requested");
  EXPECT_EQ(created["device"], "Camera Quest");
  const std::string id = created["id"];
  const auto sent = camera->read_message_of(protocol::MSG_DEVICE_REQUEST);
  ASSERT_TRUE(sent);
  const Json request = Json::parse(sent->text());
  EXPECT_EQ(request["id"], id);
  EXPECT_EQ(request["action"], "camera_snapshot");
  EXPECT_EQ(request["duration_ms"], 1000);
  EXPECT_EQ(request["host"], platform::host_name());
  // Exactly the four fields checked above are sent and nothing more.
  EXPECT_EQ(request.size(), 4u);

  camera->send_message(protocol::MSG_DEVICE_STATUS,
                       Json{{"id", id}, {"state", "prompted"}, {"message", "Asking"}}.dump());
  Json status;
  // The headset's message and the status command use separate connections with no order between
  // them, so the state is polled, here for at least 2 seconds before giving up.
  for (int i = 0; i < 200; ++i) {
    status = f.request({{"command", "device_request_status"}, {"id", id}});
    if (status["state"] == "prompted") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status["state"], "prompted");
  EXPECT_EQ(status["message"], "Asking");
  EXPECT_TRUE(status.contains("updated_at"));

  std::vector<unsigned char> photo(5000, 0x42);
  // A JPEG starts with FF D8 and ends with FF D9; with these in place the filler passes the host's
  // container check.
  photo[0] = 0xFF, photo[1] = 0xD8, photo[4998] = 0xFF, photo[4999] = 0xD9;
  camera->send_message(
      protocol::MSG_DEVICE_DATA,
      media_payload({{"id", id}, {"action", "camera_snapshot"}, {"mime", "image/jpeg"}}, photo));
  for (int i = 0; i < 300; ++i) {
    status = f.request({{"command", "device_request_status"}, {"id", id}});
    if (status["state"] == "complete") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status["state"], "complete");
  EXPECT_EQ(status["message"], "Saved 5000 bytes");
  const fs::path saved = status["path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), f.host.dir / "device-media");
  // The space in the device's name becomes an underscore in the file name, and the media type
  // decides the extension.
  EXPECT_TRUE(saved.filename().string().ends_with("-Camera_Quest-camera_snapshot.jpg"));
  EXPECT_EQ(fs::file_size(saved), 5000u);

  // A reply for this request over the other connection closes that connection
  // and changes nothing.
  plain->send_message(protocol::MSG_DEVICE_STATUS, Json{{"id", id}, {"state", "error"}}.dump());
  EXPECT_TRUE(plain->wait_closed());
  EXPECT_EQ(f.request({{"command", "device_request_status"}, {"id", id}})["state"], "complete");
  EXPECT_NE(f.host.log_text().find("device status does not match an active request"),
            std::string::npos);
}

TEST(DeviceRequests, MalformedRepliesCloseTheConnection) {
  // The payload is built by a function because the request's id is known only after the host has
  // created the request.
  const struct {
    const char* what;
    std::function<std::vector<unsigned char>(const std::string& id)> payload;
    std::uint8_t type;
    std::string error;
  } cases[] = {
      {"status not an object",
       [](const std::string&) {
         return std::vector<unsigned char>{'[', ']'};
       },
       protocol::MSG_DEVICE_STATUS, "device status must be an object"},
      {"wrong state",
       [](const std::string& id) {
         const std::string s = Json{{"id", id}, {"state", "done"}}.dump();
         return std::vector<unsigned char>(s.begin(), s.end());
       },
       protocol::MSG_DEVICE_STATUS, "invalid device request state"},
      {"wrong action",
       [](const std::string& id) {
         return media_payload({{"id", id}, {"action", "microphone_clip"}, {"mime", "audio/wav"}},
                              std::vector<unsigned char>(50, 0));
       },
       protocol::MSG_DEVICE_DATA, "device media capability changed"},
      {"wrong media type",
       [](const std::string& id) {
         return media_payload({{"id", id}, {"action", "camera_snapshot"}, {"mime", "image/png"}},
                              {0xFF, 0xD8, 0xFF, 0xD9});
       },
       protocol::MSG_DEVICE_DATA, "unexpected device media format"},
      {"bad container",
       [](const std::string& id) {
         // The data starts like a JPEG but ends with FF D8 instead of the end marker FF D9.
         return media_payload({{"id", id}, {"action", "camera_snapshot"}, {"mime", "image/jpeg"}},
                              {0xFF, 0xD8, 0xFF, 0xD8});
       },
       protocol::MSG_DEVICE_DATA, "device photo is not a valid JPEG container"},
      {"short header",
       [](const std::string&) {
         // Two bytes cannot hold the four-byte metadata length.
         return std::vector<unsigned char>{0, 0};
       },
       protocol::MSG_DEVICE_DATA, "device media header is incomplete"},
  };
  ControlFixture f;
  for (const auto& c : cases) {
    auto camera = f.headset("Quest", {"device_camera_v1"});
    ASSERT_TRUE(f.host.wait_for_clients(1));
    const std::string id =
        f.request({{"command", "request_device_media"}, {"action", "camera_snapshot"}})["id"];
    // Receiving the request first makes sure that the bad reply refers to a request already sent
    // to this headset.
    ASSERT_TRUE(camera->read_message_of(protocol::MSG_DEVICE_REQUEST));
    camera->send_message(c.type, c.payload(id));
    EXPECT_TRUE(camera->wait_closed()) << c.what;
    // Without this wait, the next round's wait for one client could be satisfied by the connection
    // that is just closing.
    ASSERT_TRUE(f.host.wait_for_clients(0));
    EXPECT_NE(f.host.log_text().find(c.error), std::string::npos) << c.what;
    // A malformed reply ends the connection but leaves the request's state as it was.
    EXPECT_EQ(f.request({{"command", "device_request_status"}, {"id", id}})["state"], "requested");
  }
  // The directory may be missing or empty. The exists() test comes first because is_empty() throws
  // for a missing path.
  EXPECT_FALSE(fs::exists(f.host.dir / "device-media") &&
               !fs::is_empty(f.host.dir / "device-media"));
}

// Stopping the host closes a control connection that is still waiting for its
// request line at once, instead of waiting for the line's 10-second limit.
TEST(ControlPort, ShutdownClosesAnIdleControlConnectionAtOnce) {
  ControlFixture f;
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(asio::ip::address_v4::loopback(),
                             static_cast<std::uint16_t>(f.host.config->port + 1)));
  asio::write(idle, asio::buffer(std::string(R"({"token":)")));  // half a line, then nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(500));   // accepted and reading by now

  const auto start = std::chrono::steady_clock::now();
  // Posted to the host's io_context so that shutdown() runs on the host's own loop and not on the
  // test's thread.
  asio::post(f.host.io, [&] { f.host.host->shutdown(); });
  // The 15 seconds only keep a hanging host from blocking the test run; the actual requirement is
  // the one-second bound that follows.
  ASSERT_EQ(f.host.served_future.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(f.host.serve_error);

  std::string answer;
  boost::system::error_code ec;
  asio::read(idle, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(answer, "") << "nobody is left to answer";
  // Closing an idle connection at shutdown does not count as a failed request, so nothing is
  // logged for it.
  EXPECT_EQ(f.host.log_text().find("Local device control request failed"), std::string::npos);
}

}  // namespace
}  // namespace tqr::host
