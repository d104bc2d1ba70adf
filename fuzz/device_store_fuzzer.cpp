// The saved-device file, devices.json, as the device store loads it: any bytes
// another program or a damaged disk may have left there. What loads is a list
// of profiles within their field rules, saving writes them so that they load
// again unchanged, and a file read only in part is kept aside as it was.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "app/text.h"
#include "fuzz_check.h"
#include "fuzz_files.h"
#include "peers/device_store.h"
#include "protocol/text.h"

namespace fs = std::filesystem;
using namespace tqr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // a damaged file is logged on every run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& folder = fuzz::process_folder("tqr-device-store-fuzz-");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const fs::path file = fuzz::write_input(folder, "devices.json", data, size);

  peers::DeviceStore store(folder);
  const auto profiles = store.all();
  std::set<std::string> ids;
  for (const auto& p : profiles) {
    FUZZ_CHECK(!p.id.empty() && p.id == app::lower_case(p.id));
    FUZZ_CHECK(ids.insert(p.id).second);
    FUZZ_CHECK(store.get(p.id) == p);
    FUZZ_CHECK(!p.name.empty() && app::code_point_count(p.name) <= 80);
    FUZZ_CHECK(app::code_point_count(p.host) <= 255);
    FUZZ_CHECK(p.port >= 1 && p.port <= 65535);
    FUZZ_CHECK(p.fingerprint == app::upper_case(p.fingerprint));
    FUZZ_CHECK(!p.auth_mode.empty());
    for (const auto* text : {&p.id, &p.name, &p.host, &p.pairing_key_dpapi, &p.fingerprint,
                             &p.auth_mode, &p.stable_id}) {
      FUZZ_CHECK(protocol::is_valid_utf8(*text));
    }
  }

  store.save();
  // A file read only in part is kept as it was before it is rewritten.
  const fs::path aside = folder / "devices.json.damaged";
  if (fs::exists(aside)) FUZZ_CHECK(fuzz::file_text(aside) == bytes);
  // What was saved loads again as it was held.
  peers::DeviceStore again(folder);
  FUZZ_CHECK(again.all() == profiles);
  return 0;
}
