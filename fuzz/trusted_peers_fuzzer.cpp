// The trusted-peer file, trusted-tailscale-peers.json, as the host's registry
// loads it: any bytes another program or a damaged disk may have left there.
// What loads is keyed by each record's stable ID; remembering a peer writes
// every other record back exactly as loaded, and a file read only in part is
// kept aside as it was.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "peers/json_fields.h"
#include "peers/trusted_peers.h"

namespace fs = std::filesystem;
using namespace tqr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // a damaged file is logged on every run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& folder = fuzz::process_folder("tqr-trusted-peers-fuzz-");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const fs::path file = fuzz::write_input(folder, "trusted-tailscale-peers.json", data, size);

  peers::TrustedPeerStore store(folder);
  const auto loaded = store.peers();
  FUZZ_CHECK(loaded.is_object());
  for (const auto& [id, record] : loaded.items()) {
    FUZZ_CHECK(!id.empty());
    FUZZ_CHECK(record.is_object());
    FUZZ_CHECK(peers::detail::text_field(record, "stable_id") == id);
  }

  peers::IdentityRecord peer;
  peer.stable_id = "nFuzzPeer0CNTRL";
  peer.login_name = "fuzz@example.com";
  peer.hostname = "fuzz-host";
  peer.ip = "100.64.0.9";
  store.remember(peer);
  const fs::path aside = folder / "trusted-tailscale-peers.json.damaged";
  if (fs::exists(aside)) FUZZ_CHECK(fuzz::file_text(aside) == bytes);

  peers::TrustedPeerStore again(folder);
  FUZZ_CHECK(again.peers() == store.peers());
  for (const auto& [id, record] : loaded.items()) {
    if (id != peer.stable_id) FUZZ_CHECK(again.peers().at(id) == record);
  }
  const auto& mine = again.peers().at(peer.stable_id);
  FUZZ_CHECK(mine.at("hostname") == "fuzz-host" && mine.at("last_ip") == "100.64.0.9");
  return 0;
}
