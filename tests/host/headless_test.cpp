#include "host/headless.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/config.h"
#include "support/temp_dir.h"
#include "support/user_key.h"

namespace tqr::host {
namespace {

// The details a headless user pairs a headset with, as printed on the console;
// the start on a real terminal is in the program tests.
TEST(PairingDetails, NameAddressesPortFingerprintAndKey) {
  test::IsolatedUserKey key;
  test::TempDir dir;
  app::HostConfig config(dir.path());
  struct Case {
    std::vector<std::string> addresses;
    const char* shown;
  };
  const Case cases[] = {{{"192.168.1.10", "100.64.0.5"}, "192.168.1.10, 100.64.0.5"},
                        {{}, "none found"}};
  for (const auto& c : cases) {
    std::ostringstream out;
    print_pairing_details(out, config, 45830, c.addresses);
    EXPECT_EQ(out.str(),
              "Tarvok Quest Remote is running. To pair a headset, enter:\n"
              "Addresses: " +
                  std::string(c.shown) +
                  "\n"
                  "Port: 45830\n"
                  "Fingerprint: " +
                  config.certificate_fingerprint() +
                  "\n"
                  "Pairing key: " +
                  config.pairing_key() + "\n");
  }
}

}  // namespace
}  // namespace tqr::host
