// "--connect ADDRESS[:PORT]": how the address is read and which saved device it names.
#include "ui/viewer_connect.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tqr::ui {
namespace {

// Runs two steps that feed each other: read_connect_address turns typed text into host, port and
// port_given, and saved_device_at looks that target up in a list of profiles. The first table pins
// that outer blanks and a trailing dot are dropped, letter case is kept and a missing port becomes
// 45830. The second pins the exact message of each refusal. The last test chains both calls.
TEST(ViewerConnect, AddressIsReadWithItsPort) {
  struct Case {
    const char* address;
    const char* host;
    long long port;
    bool port_given;
  } cases[] = {
      {"desk.example.ts.net", "desk.example.ts.net", 45830, false},
      {" Desk.Example.ts.net.:5000 ", "Desk.Example.ts.net", 5000, true},
      {"100.64.0.7:45831", "100.64.0.7", 45831, true},
      {"[fd7a:115c::1]:6000", "fd7a:115c::1", 6000, true},
      {"[fd7a:115c::1]", "fd7a:115c::1", 45830, false},
      {"fd7a:115c::1", "fd7a:115c::1", 45830, false},  // several colons: no port
  };
  for (const auto& c : cases) {
    const auto target = read_connect_address(c.address);
    EXPECT_EQ(target.host, c.host) << c.address;
    EXPECT_EQ(target.port, c.port) << c.address;
    EXPECT_EQ(target.port_given, c.port_given) << c.address;
  }
  struct Bad {
    const char* address;
    const char* message;
  } bad[] = {
      {"", "Computer name and address are required"},
      {":5000", "Computer name and address are required"},
      {"desk:", "Port must be a whole number, not \"\""},
      {"desk:abc", "Port must be a whole number, not \"abc\""},
      {"[fd7a::1", "Address \"[fd7a::1\" lacks its closing bracket"},
      {"[fd7a::1]x", "Address \"[fd7a::1]x\" has text after its bracket"},
  };
  for (const auto& b : bad) {
    try {
      read_connect_address(b.address);
      ADD_FAILURE() << b.address << " was accepted";
    } catch (const std::invalid_argument& e) {
      // Only std::invalid_argument is caught here, so a refusal by another exception type fails
      // the test as well.
      EXPECT_EQ(std::string(e.what()), b.message) << b.address;
    }
  }
}

TEST(ViewerConnect, SavedDeviceMatchesTheAddressAndAGivenPort) {
  auto profile = [](std::string id, std::string host, int port) {
    peers::DeviceProfile p;
    p.id = std::move(id);
    p.name = p.id;
    p.host = std::move(host);
    p.port = port;
    return p;
  };
  const std::vector<peers::DeviceProfile> saved = {profile("a", "Desk.example.ts.net", 45830),
                                                   profile("b", "100.64.0.7", 5000)};
  struct Case {
    const char* address;
    const char* id;  // nullptr: none
  } cases[] = {
      {"desk.EXAMPLE.ts.net", "a"},
      {"desk.example.ts.net:45830", "a"},
      {"desk.example.ts.net:45831", nullptr},
      {"100.64.0.7", "b"},
      {"100.64.0.7:5000", "b"},
      {"100.64.0.8", nullptr},
  };
  for (const auto& c : cases) {
    const auto found = saved_device_at(saved, read_connect_address(c.address));
    if (c.id) {
      // Stops the test before found is dereferenced when it is empty.
      ASSERT_TRUE(found) << c.address;
      EXPECT_EQ(found->id, c.id) << c.address;
    } else {
      EXPECT_FALSE(found) << c.address;
    }
  }
}

}  // namespace
}  // namespace tqr::ui
