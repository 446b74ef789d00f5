#include "web/request_origin.h"

#include <gtest/gtest.h>

namespace bindle::web {
namespace {

TEST(IsDeviceHostTest, OnlyTheDevicesOwnNamesAndAddresses) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"bindle-kobo.local", true},
      {"bindle-kobo.local:5626", true},
      {"BINDLE-Kobo.Local:5626", true},
      {"localhost", true},
      {"localhost:5626", true},
      {"192.168.1.23", true},
      {"192.168.1.23:5626", true},
      {"[::1]", true},
      {"[::1]:5626", true},
      {"[fe80::1:2]:5626", true},
      // A name an attacker's page can re-point at the device.
      {"evil.example", false},
      {"evil.example:5626", false},
      {"bindle-kobo.local.evil.example:5626", false},
      {"localhost.evil.example", false},
      {"192.168.1.23.nip.io:5626", false},
      // Other ports, malformed addresses, nothing at all.
      {"bindle-kobo.local:80", false},
      {"localhost:", false},
      {"192.168.1.23:56260", false},
      {"::1", false},
      {"[::1", false},
      {"[evil.example]", false},
      {"1.2.3", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsDeviceHost(c.host, "bindle-kobo.local", 5626), c.want);
  }
}

}  // namespace
}  // namespace bindle::web
