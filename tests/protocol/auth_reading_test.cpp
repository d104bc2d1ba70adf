#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/handshake.h"
#include "support/repeat.h"

namespace tqr::protocol {
namespace {

using test::repeat;

// Both parts of what the host reads from an auth line.
struct AuthRequest {
  AuthCredentials credentials;
  AuthDetails details;
};

AuthRequest read_auth(const Json& object) {
  return {read_auth_credentials(object), read_auth_details(object)};
}

// What the host reads from an auth line holding only type and protocol.
AuthRequest defaults() {
  AuthRequest r;
  r.credentials.type = "auth";
  r.credentials.protocol = 1;
  r.credentials.auth_mode = "pairing";
  r.details.device = "Quest";
  r.details.app_version = "unknown";
  return r;
}

void expect_same(const AuthRequest& got, const AuthRequest& want) {
  EXPECT_EQ(got.credentials.type, want.credentials.type);
  EXPECT_EQ(got.credentials.protocol, want.credentials.protocol);
  EXPECT_EQ(got.credentials.auth_mode, want.credentials.auth_mode);
  EXPECT_EQ(got.credentials.proof, want.credentials.proof);
  EXPECT_EQ(got.credentials.platform, want.credentials.platform);
  EXPECT_EQ(got.details.device, want.details.device);
  EXPECT_EQ(got.details.version_code, want.details.version_code);
  EXPECT_EQ(got.details.app_version, want.details.app_version);
  EXPECT_EQ(got.details.video_codecs, want.details.video_codecs);
  EXPECT_EQ(got.details.features, want.details.features);
  EXPECT_EQ(got.details.previous_disconnect, want.details.previous_disconnect);
  EXPECT_EQ(got.credentials.protocol_matches(), want.credentials.protocol_matches());
}

TEST(AuthReading, MembersAsTheHostReadsThem) {
  const std::string head = R"({"type":"auth","protocol":1,)";
  struct Case {
    const char* name;
    std::string line;
    std::function<void(AuthRequest&)> expect;
  };
  const Case cases[] = {
      {"only type and protocol", R"({"type":"auth","protocol":1})", [](AuthRequest&) {}},
      {"tailscale and windows in mixed case",
       head + R"("auth_mode":"TailScale","platform":"WinDows"})",
       [](AuthRequest& r) {
         r.credentials.auth_mode = "tailscale";
         r.credentials.platform = "windows";
       }},
      {"pairing in upper case, proof in upper-case hex",
       head + R"("auth_mode":"PAIRING","proof":"ABCDEF0123456789"})",
       [](AuthRequest& r) { r.credentials.proof = "abcdef0123456789"; }},
      {"empty mode means pairing", head + R"("auth_mode":""})", [](AuthRequest&) {}},
      {"null mode means pairing", head + R"("auth_mode":null})", [](AuthRequest&) {}},
      {"unknown mode kept for the host to refuse", head + R"("auth_mode":"Kerberos"})",
       [](AuthRequest& r) { r.credentials.auth_mode = "kerberos"; }},
      {"device cut to 80 code points", head + "\"device\":\"" + repeat("é", 100) + "\"}",
       [](AuthRequest& r) { r.details.device = repeat("é", 80); }},
      {"device of 4-byte characters cut to 80", head + "\"device\":\"" + repeat("😀", 81) + "\"}",
       [](AuthRequest& r) { r.details.device = repeat("😀", 80); }},
      {"device of exactly 80 kept", head + "\"device\":\"" + repeat("a", 80) + "\"}",
       [](AuthRequest& r) { r.details.device = repeat("a", 80); }},
      {"empty device stays empty", head + R"("device":""})",
       [](AuthRequest& r) { r.details.device = ""; }},
      {"numeric device as its text", head + R"("device":42})",
       [](AuthRequest& r) { r.details.device = "42"; }},
      {"control characters in names become blanks",
       head + R"("device":"Quest\t3S\nX","app_version":"1.0\r\n"})",
       [](AuthRequest& r) {
         r.details.device = "Quest 3S X";
         r.details.app_version = "1.0  ";
       }},
      {"empty app version means unknown", head + R"("app_version":""})", [](AuthRequest&) {}},
      {"app version cut to 40", head + "\"app_version\":\"" + repeat("ß", 41) + "\"}",
       [](AuthRequest& r) { r.details.app_version = repeat("ß", 40); }},
      {"version code", head + R"("version_code":41})",
       [](AuthRequest& r) { r.details.version_code = 41; }},
      {"negative version code counts as 0", head + R"("version_code":-5})", [](AuthRequest&) {}},
      {"version code as integral float", head + R"("version_code":7.0})",
       [](AuthRequest& r) { r.details.version_code = 7; }},
      {"version code as decimal string", head + R"("version_code":"+123"})",
       [](AuthRequest& r) { r.details.version_code = 123; }},
      {"null version code counts as absent", head + R"("version_code":null})", [](AuthRequest&) {}},
      {"codecs lower-cased, other items skipped, order kept",
       head + R"("video_codecs":["JPEG",5,null,"H264",["h264"]]})",
       [](AuthRequest& r) {
         r.details.video_codecs = {"jpeg", "h264"};
       }},
      {"codecs that are not an array count as empty", head + R"("video_codecs":"h264"})",
       [](AuthRequest&) {}},
      {"features as a lower-cased set",
       head + R"("features":["Stats","STATS","device_camera_v1",{}]})",
       [](AuthRequest& r) {
         r.details.features = {"stats", "device_camera_v1"};
       }},
      {"features that are not an array count as empty", head + R"("features":{"stats":true}})",
       [](AuthRequest&) {}},
      {"previous disconnect kept when an object", head + R"("previous_disconnect":{"reason":"X"}})",
       [](AuthRequest& r) {
         r.details.previous_disconnect = Json{{"reason", "X"}};
       }},
      {"previous disconnect of another type ignored", head + R"("previous_disconnect":"X"})",
       [](AuthRequest&) {}},
      {"protocol 2", R"({"type":"auth","protocol":2})",
       [](AuthRequest& r) { r.credentials.protocol = 2; }},
      {"protocol absent counts as 0", R"({"type":"auth"})",
       [](AuthRequest& r) { r.credentials.protocol = 0; }},
      {"protocol as string", R"({"type":"auth","protocol":"1"})", [](AuthRequest&) {}},
      // A line of another type is a protocol mismatch whatever its protocol,
      // which is then not read at all.
      {"type other than auth", R"({"type":"hello","protocol":1})",
       [](AuthRequest& r) {
         r.credentials.type = "hello";
         r.credentials.protocol = 0;
       }},
      {"type in upper case is another type", R"({"type":"AUTH","protocol":1})",
       [](AuthRequest& r) {
         r.credentials.type = "AUTH";
         r.credentials.protocol = 0;
       }},
      {"type absent", R"({"protocol":1})",
       [](AuthRequest& r) {
         r.credentials.type = "";
         r.credentials.protocol = 0;
       }},
      {"unreadable protocol of another type is not read", R"({"type":"hello","protocol":"one"})",
       [](AuthRequest& r) {
         r.credentials.type = "hello";
         r.credentials.protocol = 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthRequest want = defaults();
    c.expect(want);
    expect_same(read_auth(parse_handshake_line(c.line)), want);
  }
}

TEST(AuthReading, ProtocolMismatchIsDetectable) {
  EXPECT_TRUE(read_auth_credentials(parse_handshake_line(R"({"type":"auth","protocol":1})"))
                  .protocol_matches());
  for (const char* line :
       {R"({"type":"auth","protocol":2})", R"({"type":"auth","protocol":0})", R"({"type":"auth"})",
        R"({"type":"hello","protocol":1})", R"({"protocol":1})",
        R"({"type":"hello","protocol":"one","version_code":"x"})"}) {
    EXPECT_FALSE(read_auth_credentials(parse_handshake_line(line)).protocol_matches()) << line;
  }
}

// Each part reads only its own members: a member that cannot be read fails
// the part that uses it and no other.
TEST(AuthReading, AnUnreadableMemberFailsOnlyThePartThatReadsIt) {
  struct Case {
    const char* line;
    bool credentials_fail;
    bool details_fail;
  };
  const Case cases[] = {
      {R"({"type":"auth","protocol":1,"proof":"00","version_code":"x"})", false, true},
      {R"({"type":"auth","protocol":"one","version_code":7})", true, false},
      {R"({"type":"hello","protocol":"one","version_code":"x"})", false, true},
      {R"({"type":"auth","protocol":1,"auth_mode":"magic","version_code":[]})", false, true},
  };
  const auto fails = [](const auto& read) {
    try {
      read();
    } catch (const HandshakeError& e) {
      EXPECT_EQ(e.kind(), HandshakeErrorKind::bad_integer);
      return true;
    }
    return false;
  };
  for (const auto& c : cases) {
    const Json object = parse_handshake_line(c.line);
    EXPECT_EQ(fails([&] { read_auth_credentials(object); }), c.credentials_fail) << c.line;
    EXPECT_EQ(fails([&] { read_auth_details(object); }), c.details_fail) << c.line;
  }
}

TEST(AuthReading, IntegersThatCannotBeReadMakeTheHandshakeMalformed) {
  const char* bad_values[] = {"1.5",
                              "\"1.0\"",
                              "\" 1\"",
                              "\"1 \"",
                              "\"0x1\"",
                              "\"\"",
                              "\"-\"",
                              "true",
                              "false",
                              "[]",
                              "[1]",
                              "{}",
                              "\"one\"",
                              "1e30",
                              "-1e30",
                              "18446744073709551615",
                              "\"9223372036854775808\""};
  for (const char* key : {"protocol", "version_code"}) {
    for (const char* value : bad_values) {
      const std::string line = std::string(R"({"type":"auth",")") + key + "\":" + value + "}";
      SCOPED_TRACE(line);
      try {
        read_auth(parse_handshake_line(line));
        ADD_FAILURE() << "accepted";
      } catch (const HandshakeError& e) {
        EXPECT_EQ(e.kind(), HandshakeErrorKind::bad_integer);
        EXPECT_NE(std::string(e.what()).find(key), std::string::npos);
      }
    }
  }
}

TEST(AuthReading, IntegerForms) {
  struct Case {
    const char* value;
    std::int64_t integer;
  };
  const Case cases[] = {
      {"1", 1},
      {"-1", -1},
      {"2.0", 2},
      {"-0.0", 0},
      {"1e2", 100},
      {"\"42\"", 42},
      {"\"+42\"", 42},
      {"\"-42\"", -42},
      {"\"007\"", 7},
      {"9223372036854775807", 9223372036854775807},
      {"\"-9223372036854775808\"", std::numeric_limits<std::int64_t>::min()},
      {"null", -99},  // counts as absent
  };
  for (const auto& c : cases) {
    const Json object = parse_handshake_line(std::string(R"({"n":)") + c.value + "}");
    EXPECT_EQ(integer_member(object, "n", -99), c.integer) << c.value;
  }
  EXPECT_EQ(integer_member(Json::object(), "n", 5), 5);
}

TEST(AuthReading, PreviousDisconnectLogText) {
  const std::string prefix = "Client-reported previous disconnect: Quest 3 app=1.4.2 ";
  struct Case {
    const char* name;
    std::string report;
    std::string message;  // after the prefix
  };
  const Case cases[] = {
      {"empty report", "{}", "reason=unknown after=0.0s"},
      {"full report as this program's viewer sends it",
       R"({"reason":"ConnectionResetError","detail":"  peer\n reset\t the   link ","seconds":12.345,)"
       R"("phase":"stream","code":104,"idle":0.52,"rx":1500,"net_changed":false,"sender":null,)"
       R"("stopped_locally":false})",
       R"(reason=ConnectionResetError after=12.3s detail=peer reset the link )"
       R"({"phase":"stream","code":104,"idle":0.52,"rx":1500,"net_changed":false,"stopped_locally":false})"},
      {"decoder failure: reason, detail and seconds only",
       R"({"reason":"H264DecodeError","detail":"decoder exited","seconds":3})",
       "reason=H264DecodeError after=3.0s detail=decoder exited"},
      {"extra members in fixed order whatever the sender's order",
       R"({"stopped_locally":true,"phase":"connect"})",
       R"(reason=unknown after=0.0s {"phase":"connect","stopped_locally":true})"},
      {"null members leave no extra part", R"({"code":null,"idle":null,"sender":null})",
       "reason=unknown after=0.0s"},
      {"negative seconds clamp to 0", R"({"seconds":-5})", "reason=unknown after=0.0s"},
      {"seconds clamp to a day", R"({"seconds":100000})", "reason=unknown after=86400.0s"},
      {"seconds as text are not a number", R"({"seconds":"12"})", "reason=unknown after=0.0s"},
      {"seconds as boolean are not a number", R"({"seconds":true})", "reason=unknown after=0.0s"},
      {"empty reason", R"({"reason":""})", "reason=unknown after=0.0s"},
      {"reason cut to 80", "{\"reason\":\"" + repeat("r", 90) + "\"}",
       "reason=" + repeat("r", 80) + " after=0.0s"},
      {"reason with a line break", R"({"reason":"a\nb"})", "reason=a b after=0.0s"},
      {"detail of blanks only", R"({"detail":" \t\n "})", "reason=unknown after=0.0s"},
      {"detail cut to 240 after folding", "{\"detail\":\"" + repeat("é  ", 200) + "\"}",
       "reason=unknown after=0.0s detail=" + repeat("é ", 120)},
      {"detail with other control characters", R"({"detail":"a\u001b\u0000b"})",
       "reason=unknown after=0.0s detail=a b"},
      {"extra JSON cut to 300", "{\"phase\":\"" + repeat("p", 400) + "\"}",
       "reason=unknown after=0.0s " + ("{\"phase\":\"" + repeat("p", 400)).substr(0, 300)},
      {"non-ASCII in extra escaped", R"({"sender":"Fehler ä"})",
       R"(reason=unknown after=0.0s {"sender":"Fehler \u00e4"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(previous_disconnect_message("Quest 3", "1.4.2", parse_handshake_line(c.report)),
              prefix + c.message);
  }
}

}  // namespace
}  // namespace tqr::protocol
