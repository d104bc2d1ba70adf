// The two registries, "devices.json" and "trusted-tailscale-peers.json", on a
// full or a read-only disk: a save that cannot be made is an error for the
// caller, and the file keeps what it held, the part that could not be read
// included.
#include <gtest/gtest.h>

#include <functional>

#include "peers/device_store.h"
#include "peers/trusted_peers.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/user_key.h"

namespace tqr::peers {
namespace {

namespace fs = std::filesystem;

IdentityRecord identity_of(const std::string& stable_id) {
  IdentityRecord record;
  record.stable_id = stable_id;
  record.user_id = "u1";
  record.login_name = "owner@example.com";
  record.hostname = "LAPTOP";
  record.ip = "100.101.102.103";
  record.os = "windows";
  return record;
}

bool has_leftover(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp") || name.find(".damaged") != std::string::npos) return true;
  }
  return false;
}

struct Registry {
  const char* file;
  std::function<void(const fs::path& root)> save;  // one save through the store
};

// For each registry: a file of its own (whole and small, or damaged after its
// first entry and padded so that a copy of it needs pages a rewrite does not), a
// disk that is full, nearly full or read-only; the save fails, the file stays
// as it was, nothing half-written stays, and once the disk is mended the
// save works and the damaged file is kept aside.
TEST(RegistryDiskFaults, ASaveThatCannotBeMadeKeepsTheFileAsItWas) {
  test::IsolatedUserKey user_key;
  const Registry registries[] = {
      {"devices.json",
       [](const fs::path& root) {
         DeviceStore(root).upsert("desk", "Desk", "100.64.0.9", 45830, "ABCDE-FGHIJ-KLMNO");
       }},
      {"trusted-tailscale-peers.json",
       [](const fs::path& root) { TrustedPeerStore(root).remember(identity_of("nNEW")); }},
  };
  const std::string pad(60000, 'p');
  const std::string whole_files[] = {
      R"({"version": 1, "devices": [{"id": "old", "name": "Old", "host": "old", "port": 45830}]})",
      R"({"version": 1, "peers": [{"stable_id": "nOLD"}]})"};
  const std::string damaged_files[] = {
      R"({"devices": [{"id": "old"}, {"id": "b", "port": "abc", "pad": ")" + pad + R"("}]})",
      R"({"peers": [{"stable_id": "nOLD"}, "junk", {"pad": ")" + pad + R"("}]})"};
  enum class Fault { full, nearly_full, read_only };
  for (std::size_t r = 0; r < std::size(registries); ++r) {
    for (const bool damaged : {false, true}) {
      for (const auto fault : {Fault::full, Fault::nearly_full, Fault::read_only}) {
        const std::string why = std::string(registries[r].file) + (damaged ? ", damaged" : "") +
                                ", fault " + std::to_string(static_cast<int>(fault));
        test::SmallDisk disk(1u << 20);
        TQR_SKIP_WITHOUT(disk);
        const fs::path root = disk / "TarvokQuestRemote";
        const std::string stored = damaged ? damaged_files[r] : whole_files[r];
        test::write_file(root / registries[r].file, stored);
        // Nearly full: room for a rewrite of the file (its good part is
        // small when damaged), not for a copy of it.
        if (fault == Fault::read_only) {
          disk.set_read_only(true);
        } else {
          disk.fill(fault == Fault::full ? 0 : 3 * 4096);
        }
        const bool expect_failure = fault != Fault::nearly_full || damaged;
        if (expect_failure) {
          EXPECT_ANY_THROW(registries[r].save(root)) << why;
          EXPECT_EQ(test::read_file(root / registries[r].file), stored) << why;
        } else {
          // A whole file needs no copy, and the rewrite fits.
          EXPECT_NO_THROW(registries[r].save(root)) << why;
        }
        if (fault == Fault::read_only) {
          disk.set_read_only(false);
        } else {
          disk.empty();
        }
        EXPECT_FALSE(has_leftover(root) && !damaged) << why;
        EXPECT_FALSE(fs::exists(root / (std::string(registries[r].file) + ".damaged")))
            << why << ": a copy cut short stayed";
        registries[r].save(root);
        if (damaged) {
          EXPECT_EQ(test::read_file(root / (std::string(registries[r].file) + ".damaged")), stored)
              << why;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tqr::peers
