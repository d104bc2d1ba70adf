#include <gtest/gtest.h>

#include "protocol/handshake.h"

namespace tqr::protocol {
namespace {

const std::string FINGERPRINT =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89";

TEST(HandshakeMessages, HelloLine) {
  HelloMessage hello;
  hello.nonce = "q3Rz-8vLxN0aPk_2mWcY7sTbHfJd4uQe";
  hello.host = "DESK-PC";
  hello.width = 2560;
  hello.height = 1440;
  hello.fingerprint = FINGERPRINT;
  hello.video_codecs = {"h264", "jpeg"};
  hello.monitors = {{0, 2560, 1440, true}, {1, 1920, 1080, false}};
  EXPECT_EQ(
      json_line(build_hello(hello)),
      R"({"type":"hello","protocol":1,"nonce":"q3Rz-8vLxN0aPk_2mWcY7sTbHfJd4uQe",)"
      R"("host":"DESK-PC","width":2560,"height":1440,"fingerprint":")" +
          FINGERPRINT +
          R"(","auth_modes":["tailscale","pairing"],)"
          R"("features":["stats","ping","clipboard_image","device_request_v1"],)"
          R"("video_codecs":["h264","jpeg"],"monitors":[{"index":0,"width":2560,"height":1440,)"
          R"("primary":true},{"index":1,"width":1920,"height":1080,"primary":false}]})"
          "\n");

  hello.video_codecs = {"jpeg"};
  hello.monitors.clear();
  const std::string line = json_line(build_hello(hello));
  EXPECT_NE(line.find(R"("video_codecs":["jpeg"],"monitors":[]})"), std::string::npos) << line;
}

TEST(HandshakeMessages, HelloAsAClientReadsIt) {
  HelloMessage hello;
  hello.nonce = "n";
  hello.host = "DESK-PC";
  hello.fingerprint = FINGERPRINT;
  hello.video_codecs = {"jpeg"};
  std::string line = json_line(build_hello(hello));
  line.pop_back();  // the LF
  const HelloInfo info = read_hello(parse_handshake_line(line));
  EXPECT_TRUE(info.protocol_matches());
  EXPECT_EQ(info.nonce, "n");
  EXPECT_EQ(info.host, "DESK-PC");
  EXPECT_EQ(info.fingerprint, FINGERPRINT);
  EXPECT_EQ(info.auth_modes, HOST_AUTH_MODES);
  EXPECT_EQ(info.features, HOST_FEATURES);
  EXPECT_EQ(info.video_codecs, std::vector<std::string>{"jpeg"});

  EXPECT_FALSE(
      read_hello(parse_handshake_line(R"({"type":"hello","protocol":2})")).protocol_matches());
  EXPECT_FALSE(read_hello(parse_handshake_line(R"({"type":"hello"})")).protocol_matches());
  EXPECT_THROW(read_hello(parse_handshake_line(R"({"type":"hello","protocol":"x"})")),
               HandshakeError);
}

TEST(HandshakeMessages, AuthLineOfThisProgramsViewer) {
  AuthMessage auth;
  auth.device = "DESK-PC Windows";
  auth.app_version = "0.4.28";
  auth.auth_mode = "pairing";
  auth.video_codecs = {"h264", "jpeg"};
  auth.proof = "8a2b885ed43f2cf818ea5ef20b6d6166a34194a3dd08ea5a2ed6bce835094d0f";
  auth.platform = "windows";  // not sent in pairing mode
  EXPECT_EQ(json_line(build_auth(auth)),
            R"({"type":"auth","protocol":1,"device":"DESK-PC Windows","version_code":999999,)"
            R"("app_version":"0.4.28","auth_mode":"pairing","video_codecs":["h264","jpeg"],)"
            R"("features":["stats"],)"
            R"("proof":"8a2b885ed43f2cf818ea5ef20b6d6166a34194a3dd08ea5a2ed6bce835094d0f"})"
            "\n");

  auth.auth_mode = "tailscale";
  auth.video_codecs = {"jpeg"};
  auth.previous_disconnect = Json{{"reason", "TimeoutError"}, {"seconds", 20.5}};
  EXPECT_EQ(
      json_line(build_auth(auth)),
      R"({"type":"auth","protocol":1,"device":"DESK-PC Windows","version_code":999999,)"
      R"("app_version":"0.4.28","auth_mode":"tailscale","video_codecs":["jpeg"],)"
      R"("features":["stats"],"previous_disconnect":{"reason":"TimeoutError","seconds":20.5},)"
      R"("platform":"windows"})"
      "\n");
}

TEST(HandshakeMessages, AuthLineReadBackByTheHost) {
  AuthMessage auth;
  auth.device = "Laptop Windows";
  auth.app_version = "0.4.28";
  auth.auth_mode = "tailscale";
  auth.video_codecs = {"jpeg"};
  auth.platform = "windows";
  const Json line = build_auth(auth);
  const AuthCredentials c = read_auth_credentials(line);
  EXPECT_TRUE(c.protocol_matches());
  EXPECT_EQ(c.auth_mode, "tailscale");
  EXPECT_EQ(c.platform, "windows");
  const AuthDetails d = read_auth_details(line);
  EXPECT_EQ(d.device, "Laptop Windows");
  EXPECT_EQ(d.version_code, 999999);
  EXPECT_EQ(d.app_version, "0.4.28");
  EXPECT_EQ(d.features, std::set<std::string>{"stats"});
}

TEST(HandshakeMessages, AuthOkLine) {
  AuthOkMessage ok;
  ok.host = "DESK-PC";
  ok.host_version = "0.4.28";
  ok.width = 1920;
  ok.height = 1080;
  ok.fps = 30;
  ok.video_codec = "h264";
  ok.auth_mode = "tailscale";
  EXPECT_EQ(json_line(build_auth_ok(ok)),
            R"({"type":"auth_ok","protocol":1,"host":"DESK-PC","host_version":"0.4.28",)"
            R"("width":1920,"height":1080,"fps":30,"video_codec":"h264","auth_mode":"tailscale",)"
            R"("server_proof":""})"
            "\n");

  ok.fps = 12;
  ok.video_codec = "jpeg";
  ok.auth_mode = "pairing";
  ok.server_proof = "97e6e452eaadc135d792c7863aa312196935121c1c166358eb3bb5f7fe593bf5";
  ok.update = UpdateOffer{42, "1.5.0", 123456789, std::string(64, 'A')};
  EXPECT_EQ(json_line(build_auth_ok(ok)),
            R"({"type":"auth_ok","protocol":1,"host":"DESK-PC","host_version":"0.4.28",)"
            R"("width":1920,"height":1080,"fps":12,"video_codec":"jpeg","auth_mode":"pairing",)"
            R"("server_proof":"97e6e452eaadc135d792c7863aa312196935121c1c166358eb3bb5f7fe593bf5",)"
            R"("update_version_code":42,"update_version_name":"1.5.0","update_size":123456789,)"
            R"("update_sha256":")" +
                std::string(64, 'A') + "\"}\n");
}

TEST(HandshakeMessages, AuthErrorLine) {
  EXPECT_EQ(json_line(build_auth_error(
                "protocol_mismatch",
                "Client and host protocol versions do not match. Update both Tarvok Remote apps.")),
            R"({"type":"auth_error","code":"protocol_mismatch","message":"Client and host )"
            R"(protocol versions do not match. Update both Tarvok Remote apps."})"
            "\n");
}

TEST(HandshakeMessages, AnswerAsAClientReadsIt) {
  struct Case {
    const char* line;
    AuthReply reply;
  };
  const Case cases[] = {
      {R"({"type":"auth_ok","host":"PC","auth_mode":"pairing","server_proof":"ABC","video_codec":"H264"})",
       {true, "", "", "pairing", "abc", "h264", "PC"}},
      {R"({"type":"auth_ok"})", {true, "", "", "pairing", "", "jpeg", ""}},
      {R"({"type":"auth_ok","auth_mode":"tailscale"})",
       {true, "", "", "tailscale", "", "jpeg", ""}},
      {R"({"type":"auth_error","code":"pairing_key_rejected","message":"Pairing key is incorrect."})",
       {false, "pairing_key_rejected", "Pairing key is incorrect.", "pairing", "", "jpeg", ""}},
      {R"({"type":"auth_error"})", {false, "", "", "pairing", "", "jpeg", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const AuthReply r = read_auth_reply(parse_handshake_line(c.line));
    EXPECT_EQ(r.ok, c.reply.ok);
    EXPECT_EQ(r.code, c.reply.code);
    EXPECT_EQ(r.message, c.reply.message);
    EXPECT_EQ(r.auth_mode, c.reply.auth_mode);
    EXPECT_EQ(r.server_proof, c.reply.server_proof);
    EXPECT_EQ(r.video_codec, c.reply.video_codec);
    EXPECT_EQ(r.host, c.reply.host);
  }
}

}  // namespace
}  // namespace tqr::protocol
