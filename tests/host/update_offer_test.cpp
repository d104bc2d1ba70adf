/*
 * Follows an app update from the release folder to the client: manifest and package are written to
 * disk, read back as a checked release, and finally offered by a running host. The first tests
 * call update_release directly, the next one drives UpdateReleaseSource through a series of file
 * changes, and the last ones connect clients with different version codes. All of them start from
 * good_manifest and PACKAGE, which agree with each other, so a test breaks one thing and knows
 * what caused the refusal. Refusals are counted through their log warnings as well as through the
 * missing release.
 */
#include "host/update_offer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "app/secure_random.h"
#include "app/text.h"
#include "host_fixture.h"
#include "protocol/messages.h"
#include "support/log_capture.h"

namespace tqr::host {
namespace {

namespace fs = std::filesystem;
using test::Json;
using test::TempDir;

const std::string PACKAGE(70000, 'k');  // bigger than one TLS record

std::string digest_of(const std::string& bytes) {
  return app::sha256_hex(bytes.data(), bytes.size());
}

// Release files as a build would place them, with one member replaceable.
void write_release(const fs::path& folder, const Json& manifest,
                   const std::string& package = PACKAGE) {
  // The manifest is written as given and never recomputed from the package, so a caller can make
  // the two disagree, for example by passing PACKAGE plus one byte.
  fs::create_directories(folder);
  test::write_file(folder / UPDATE_MANIFEST_NAME, manifest.dump());
  test::write_file(folder / UPDATE_PACKAGE_NAME, package);
}

// Size and digest are taken from PACKAGE, so they hold only while the package written beside the
// manifest has those bytes. The extra "notes" member must not stop the release from being read.
Json good_manifest(std::int64_t version_code = 42) {
  return Json{{"package", "com.tarvok.questremote"},
              {"version_code", version_code},
              {"version_name", "2.4.0"},
              {"size", PACKAGE.size()},
              {"sha256", app::upper_case(digest_of(PACKAGE))},
              {"notes", "ignored"}};
}

TEST(UpdateRelease, GoodReleaseIsReadWithAnUpperCaseDigestInEitherCase) {
  // The first round keeps the upper-case digest of good_manifest, the second puts the lower-case
  // one in the file. The offer must carry upper case both times.
  for (const bool lower : {false, true}) {
    TempDir dir;
    Json manifest = good_manifest();
    if (lower) manifest["sha256"] = digest_of(PACKAGE);
    write_release(dir.path(), manifest);
    const auto release = update_release({dir.path(), dir.path().parent_path()});
    ASSERT_TRUE(release) << lower;
    EXPECT_EQ(release->offer.version_code, 42);
    EXPECT_EQ(release->offer.version_name, "2.4.0");
    EXPECT_EQ(release->offer.size, PACKAGE.size());
    EXPECT_EQ(release->offer.sha256, app::upper_case(digest_of(PACKAGE)));
    EXPECT_EQ(std::string(release->package.begin(), release->package.end()), PACKAGE);
  }
}

TEST(UpdateRelease, ParentFolderIsUsedWhenTheExecutablesFolderHasNoManifest) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  // The two version codes tell which folder was read: 7 stands in the parent, and 9 is later put
  // into "bin", which is listed first.
  write_release(dir.path(), good_manifest(7));
  const auto release = update_release({dir / "bin", dir.path()});
  ASSERT_TRUE(release);
  EXPECT_EQ(release->offer.version_code, 7);

  // The executable's own folder wins when both hold one.
  write_release(dir / "bin", good_manifest(9));
  EXPECT_EQ(update_release({dir / "bin", dir.path()})->offer.version_code, 9);
}

TEST(UpdateRelease, AnyMismatchOrMissingPieceIsLoggedAndNotOffered) {
  const std::string verification = "update manifest verification failed";
  struct Case {
    std::string name;
    std::function<void(Json&, std::string&)> change;
    std::string reason;  // start of the error text after the warning's prefix
  } cases[] = {
      {"package one byte longer", [](Json&, std::string& p) { p += 'x'; }, verification},
      {"other package id", [](Json& m, std::string&) { m["package"] = "com.example.other"; },
       verification},
      {"package id not a string", [](Json& m, std::string&) { m["package"] = 1; }, verification},
      {"version code 0", [](Json& m, std::string&) { m["version_code"] = 0; }, verification},
      {"no version code", [](Json& m, std::string&) { m.erase("version_code"); }, verification},
      {"no version name", [](Json& m, std::string&) { m.erase("version_name"); }, verification},
      {"no size", [](Json& m, std::string&) { m.erase("size"); }, verification},
      {"digest of other bytes", [](Json& m, std::string&) { m["sha256"] = digest_of("other"); },
       verification},
      {"no digest", [](Json& m, std::string&) { m.erase("sha256"); }, verification},
      {"version code of the wrong type",
       [](Json& m, std::string&) { m["version_code"] = Json::array(); }, ""},
  };
  // Each case gets its own folder and its own log capture, so one warning means one for this case
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Json manifest = good_manifest();
    std::string package = PACKAGE;
    c.change(manifest, package);
    write_release(dir.path(), manifest, package);
    test::LogCapture log;
    EXPECT_FALSE(update_release({dir.path()}));
    // The case with an empty reason matches on the prefix alone: a version code of the wrong type
    // must be refused with a warning, but its error text is left open.
    const auto warnings = log.find(spdlog::level::warn, "Quest update is unavailable: " + c.reason);
    EXPECT_EQ(warnings.size(), 1u);
  }

  // Missing files and a manifest that is not JSON.
  TempDir empty;
  // One capture spans three calls: no files at all, a manifest without its package, and a manifest
  // that cannot be parsed. Each should add one warning, hence the three at the end.
  test::LogCapture log;
  EXPECT_FALSE(update_release({empty.path(), empty.path().parent_path()}));
  test::write_file(empty / UPDATE_MANIFEST_NAME, good_manifest().dump());
  EXPECT_FALSE(update_release({empty.path()})) << "no package";
  write_release(empty.path(), good_manifest());
  test::write_file(empty / UPDATE_MANIFEST_NAME, "{not json");
  EXPECT_FALSE(update_release({empty.path()}));
  EXPECT_EQ(log.find(spdlog::level::warn, "Quest update is unavailable: ").size(), 3u);
}

// The release is read and checked again only when one of its files changes
// (size or modification time); its warning is logged once per change. Each
// step changes the files (or not) and says what the next call must give.
TEST(UpdateReleaseSource, ReadsAgainOnlyWhenAFileChanges) {
  TempDir dir;
  const fs::path package_file = dir / UPDATE_PACKAGE_NAME;
  const std::string other_bytes(PACKAGE.size(), 'o');  // same size, other digest
  write_release(dir.path(), good_manifest(42));
  test::LogCapture log;
  UpdateReleaseSource source({dir.path(), dir.path().parent_path()});

  struct Step {
    const char* name;
    std::function<void()> change;
    std::int64_t version_code;  // 0: no release
    std::string package;        // the bytes a release carries
    std::size_t warnings;       // "Quest update is unavailable" so far
  };
  // The steps build on each other: one source lives through all of them, and the warning figures
  // are running totals, so reordering or inserting a step changes what the later ones must expect.
  const Step steps[] = {
      {"first call reads", [] {}, 42, PACKAGE, 0},
      {"other bytes of the same size and time are not read",
       [&] {
         // Writing the file moves its time, so the old time is saved first and put back
         // afterwards. With size and time unchanged the source keeps its earlier release, and the
         // step still expects PACKAGE although the disk holds other bytes.
         const auto modified = fs::last_write_time(package_file);
         test::write_file(package_file, other_bytes);
         fs::last_write_time(package_file, modified);
       },
       42, PACKAGE, 0},
      {"a touched package is read again and fails its check",
       [&] {
         // Only the time changes here, but it makes the source read the bytes left by the previous
         // step. Their digest does not match the manifest, which gives the first warning.
         fs::last_write_time(package_file,
                             fs::last_write_time(package_file) + std::chrono::seconds(2));
       },
       0, "", 1},
      {"the same failure is not logged again", [] {}, 0, "", 1},
      {"a replaced release is read",
       [&] {
         write_release(dir.path(), good_manifest(43));
         // Manifests 42 and 43 have the same length, and so do the two packages, so only the times
         // can show the change. The package was left about two seconds ahead by an earlier step;
         // going four seconds ahead of the new write keeps its time from landing on that value
         // again.
         fs::last_write_time(
             dir / UPDATE_MANIFEST_NAME,
             fs::last_write_time(dir / UPDATE_MANIFEST_NAME) + std::chrono::seconds(4));
         fs::last_write_time(package_file,
                             fs::last_write_time(package_file) + std::chrono::seconds(4));
       },
       43, PACKAGE, 1},
      {"a removed manifest is noticed", [&] { fs::remove(dir / UPDATE_MANIFEST_NAME); }, 0, "", 2},
      {"and logged once", [] {}, 0, "", 2},
      {"a manifest put back is read", [&] { write_release(dir.path(), good_manifest(44)); }, 44,
       PACKAGE, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const auto release = source.current();
    // On failing steps only the absence of a release is checked; their empty package text is not
    // compared.
    if (step.version_code == 0) {
      EXPECT_FALSE(release);
    } else {
      ASSERT_TRUE(release);
      EXPECT_EQ(release->offer.version_code, step.version_code);
      EXPECT_EQ(release->package, step.package);
    }
    EXPECT_EQ(log.find(spdlog::level::warn, "Quest update is unavailable: ").size(), step.warnings);
  }
}

// Frames keep coming from the host's (fake) desktop: look for a while, not until silence.
void expect_no_update_for(test::TestClient& client, std::chrono::milliseconds span) {
  // Two limits are needed: the receive timeout ends a read on a silent connection, while the
  // deadline ends the loop when frames keep arriving.
  client.set_receive_timeout(span);
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    const auto next = client.read_message();
    if (!next) break;
    EXPECT_NE(next->type, protocol::MSG_UPDATE_APK);
  }
}

// The offer as a headset app sees it, through a real host.
TEST(UpdateOffer, OlderClientGetsTheOfferAndThePackageBeforeAnythingElse) {
  TempDir release;
  write_release(release.path(), good_manifest(42));
  // Declared before the host, so the setting is in place while the host is built and outlives it.
  test::ScopedEnv no_ffmpeg("TARVOK_QUEST_FFMPEG", "/nonexistent/ffmpeg");
  test::HostFixture f;
  // The folders are set before the first connection, so even the first handshake can carry the
  // offer.
  f.on_loop([&] {
    f.host->set_release_folders({release.path()});
    return 0;
  });

  // The release has version 42, so 41 must get it, while 42 (the same) and 43 (newer) must not.
  for (const std::int64_t client_version : {41, 42, 43}) {
    SCOPED_TRACE(client_version);
    auto client = f.connect();
    test::AuthOptions options;
    options.pairing_key = f.config->pairing_key();
    options.version_code = client_version;
    const Json ok = client->authenticate(options);
    ASSERT_EQ(ok["type"], "auth_ok");
    if (client_version < 42) {
      // Reads whatever comes next instead of waiting for a certain type, so a desktop frame sent
      // ahead of the package would fail the test.
      const auto first = client->read_message();
      ASSERT_TRUE(first);
      EXPECT_EQ(ok["update_version_code"], 42);
      EXPECT_EQ(ok["update_version_name"], "2.4.0");
      EXPECT_EQ(ok["update_size"], PACKAGE.size());
      EXPECT_EQ(ok["update_sha256"], app::upper_case(digest_of(PACKAGE)));
      EXPECT_EQ(first->type, protocol::MSG_UPDATE_APK);
      EXPECT_EQ(first->text(), PACKAGE);
      EXPECT_EQ(app::upper_case(digest_of(first->text())), ok["update_sha256"]);
    } else {
      // No part of the offer may be left in the reply, not even a single member.
      for (const char* member :
           {"update_version_code", "update_version_name", "update_size", "update_sha256"})
        EXPECT_FALSE(ok.contains(member)) << member;
      expect_no_update_for(*client, std::chrono::milliseconds(1500));
    }
  }
  const std::string log = f.log_text();
  EXPECT_NE(log.find("Sent Quest update 2.4.0 (70000 bytes)"), std::string::npos);
}

TEST(UpdateOffer, BrokenReleaseIsNotOfferedAndTheHandshakeSucceeds) {
  TempDir release;
  // The manifest states 70000 bytes while the file has 70001, so the check fails although both
  // files are there.
  write_release(release.path(), good_manifest(42), PACKAGE + "x");
  test::ScopedEnv no_ffmpeg("TARVOK_QUEST_FFMPEG", "/nonexistent/ffmpeg");
  test::HostFixture f;
  f.on_loop([&] {
    f.host->set_release_folders({release.path()});
    return 0;
  });
  // Two handshakes (a headset reconnecting) with unchanged files: one warning.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto client = f.connect();
    test::AuthOptions options;
    options.pairing_key = f.config->pairing_key();
    // Version 1 is far below 42, so a missing offer can only come from the broken release, not
    // from the version comparison.
    options.version_code = 1;
    const Json ok = client->authenticate(options);
    ASSERT_EQ(ok["type"], "auth_ok");
    EXPECT_FALSE(ok.contains("update_version_code"));
    client->set_receive_timeout(std::chrono::milliseconds(1500));
    expect_no_update_for(*client, std::chrono::milliseconds(1500));
  }
  const std::string log = f.log_text();
  const std::string warning = "Quest update is unavailable: update manifest verification failed";
  const auto first = log.find(warning);
  EXPECT_NE(first, std::string::npos);
  // Searching from one past the first hit finds a second warning if there is one.
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace tqr::host
