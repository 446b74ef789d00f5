/*
 * Checks ForResponder, which decides from the interface index and destination address of a packet
 * whether the responder should handle it. A table pairs arrivals with the expected answer for a
 * responder on interface 3. The index must match, and the destination must be an mDNS group or a
 * unicast address.
 */
#include "mdns/arrival.h"

#include <gtest/gtest.h>

#include <string>

namespace bindle::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Without IP_MULTICAST_ALL the sockets see every group joined on the
// machine; the responder keeps to its interface and the mDNS groups.
TEST(ForResponderTest, TakesTheMdnsGroupsAndUnicastOnItsInterfaceOnly) {
  // These are ff02::fb, the mDNS group, then ff02::1:3, a multicast group of another protocol, and
  // fe80::1, a link-local unicast address. The first two differ only in their last bytes, so
  // looking at the ff02 prefix is not enough.
  const Bytes group_v6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
  const Bytes other_v6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3};
  const Bytes unicast_v6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    std::string what;
    Arrival arrival;
    bool want;
  };
  const std::vector<Case> cases = {
      {"IPv4 group", {3, {224, 0, 0, 251}}, true},
      {"IPv4 unicast to the device", {3, {192, 0, 2, 1}}, true},
      {"IPv4 group on another interface", {4, {224, 0, 0, 251}}, false},
      {"another IPv4 group (SSDP)", {3, {239, 255, 255, 250}}, false},
      {"IPv4 all-hosts", {3, {224, 0, 0, 1}}, false},
      {"IPv6 group", {3, group_v6}, true},
      {"IPv6 unicast", {3, unicast_v6}, true},
      {"another IPv6 group (LLMNR)", {3, other_v6}, false},
      {"no packet info", {0, {}}, false},
      {"an interface but no destination", {3, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ForResponder(c.arrival, 3), c.want);
  }
}

}  // namespace
}  // namespace bindle::mdns
