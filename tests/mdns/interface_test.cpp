/*
 * Checks how the address to advertise is chosen, from a single address list up to the real
 * interfaces of the machine. FirstIpv4 picks from a list, ChooseAddress applies that to one named
 * interface while holding on to the current address, and ChooseInterface does the same over
 * several candidates. These three are tested with tables of made-up interfaces. SystemAddresses
 * supplies the real data and is tried on the loopback interface.
 */
#include "mdns/interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"


namespace bindle::mdns {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// The flag tells whether the address came with a network mask; FirstIpv4 passes over those without
// one.
const InterfaceAddress kV6LinkLocal{Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true};
const InterfaceAddress kV4{Bytes{192, 0, 2, 7}, true};

TEST(FirstIpv4Test, PicksTheFirstMaskedIpv4Address) {
  struct Case {
    std::string what;
    std::vector<InterfaceAddress> addresses;
    std::optional<Ipv4> want;
  };
  // An IPv6 address counts as IPv4 when ten zero bytes and two 0xFF bytes precede the last four.
  // The almost mapped case has a 1 in the tenth byte and is refused. A length that is neither 4
  // nor 16 is skipped without an error.
  const std::vector<Case> cases = {
      {"IPv6 listed before IPv4", {kV6LinkLocal, kV4}, Ipv4{192, 0, 2, 7}},
      {"only IPv6", {kV6LinkLocal}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"address without a mask is skipped", {{Bytes{10, 0, 0, 1}, false}, kV4}, Ipv4{192, 0, 2, 7}},
      {"IPv4-mapped IPv6", {{Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 169, 254, 3, 4}, true}},
       Ipv4{169, 254, 3, 4}},
      {"almost mapped", {{Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 1, 2, 3, 4}, true}}, std::nullopt},
      {"odd length", {{Bytes{1, 2, 3}, true}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FirstIpv4(c.addresses), c.want);
  }
}

TEST(ChooseAddressTest, KeepsTheAdvertisedAddressWhileTheSameInterfaceHoldsIt) {
  const InterfaceAddress v4b{Bytes{192, 0, 2, 9}, true};
  // The value a caller would hold after choosing kV4 on index 3. The cases pass it back in as the
  // current choice.
  const FoundInterface advertised{.address = {192, 0, 2, 7}, .name = "wlan0", .index = 3};
  const FoundInterface second{.address = {192, 0, 2, 9}, .name = "wlan0", .index = 3};
  struct Case {
    std::string what;
    std::optional<FoundInterface> current;
    std::optional<InterfaceInfo> seen;
    std::optional<FoundInterface> want;
  };
  // The current address wins over list order as long as the index is unchanged and the address is
  // still present: with .9 listed before .7 on index 3, .7 stays. On index 4 the same list gives
  // .9, because a new index means a new interface and the choice starts afresh from the first
  // address.
  const std::vector<Case> cases = {
      {"first address", std::nullopt, InterfaceInfo{3, {kV6LinkLocal, kV4}}, advertised},
      {"no interface", std::nullopt, std::nullopt, std::nullopt},
      {"interface gone", advertised, std::nullopt, std::nullopt},
      {"last IPv4 address removed", advertised, InterfaceInfo{3, {kV6LinkLocal}}, std::nullopt},
      {"an address added beside it changes nothing", advertised, InterfaceInfo{3, {v4b, kV4}}, advertised},
      {"address replaced on the same interface", advertised, InterfaceInfo{3, {v4b}}, second},
      {"advertised address gone, another listed first", advertised, InterfaceInfo{3, {v4b, kV6LinkLocal}},
       second},
      {"interface re-created with the same address", advertised, InterfaceInfo{4, {kV4}},
       FoundInterface{.address = {192, 0, 2, 7}, .name = "wlan0", .index = 4}},
      {"interface re-created with the old address second", advertised, InterfaceInfo{4, {v4b, kV4}},
       FoundInterface{.address = {192, 0, 2, 9}, .name = "wlan0", .index = 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ChooseAddress("wlan0", c.current, c.seen), c.want);
  }
}

TEST(ChooseInterfaceTest, FollowsOneCandidateAWirelessOneFirst) {
  const InterfaceAddress v4b{Bytes{192, 0, 2, 9}, true};
  // Wraps the value in an optional because an empty one in the candidate list stands for an
  // interface that is not there. The last member, loopback, stays false here; the case that needs
  // it builds its own InterfaceInfo.
  const auto info = [](unsigned index, std::vector<InterfaceAddress> addresses, bool wireless = false) {
    return std::optional<InterfaceInfo>(InterfaceInfo{index, std::move(addresses), wireless, false});
  };
  const auto found = [](std::string name, unsigned index, Ipv4 address) {
    return std::optional<FoundInterface>(FoundInterface{.address = address, .name = std::move(name), .index = index});
  };
  const Ipv4 a7{192, 0, 2, 7}, a9{192, 0, 2, 9};
  struct Case {
    std::string what;
    std::vector<Candidate> candidates;
    std::optional<FoundInterface> current;
    std::optional<FoundInterface> want;
  };
  // Loopback is ruled out by name or by flag, so lo is refused although its flag is false here.
  // Among the rest, candidates without IPv4 drop out, a wireless one goes first, and list order
  // settles what remains. With .9 on wlan0 and .7 on a wireless eth0, eth0 is taken. Keeping the
  // current address needs both name and index to match: after a rename from wlan0 to eth0 on index
  // 3 the choice falls to .9, the first address listed.
  const std::vector<Case> cases = {
      {"only wlan0, as before", {{"wlan0", info(3, {kV4})}, {"eth0", {}}, {"mlan0", {}}}, {}, found("wlan0", 3, a7)},
      {"eth0 without a wireless mark", {{"wlan0", {}}, {"eth0", info(4, {kV4})}, {"mlan0", {}}}, {},
       found("eth0", 4, a7)},
      {"several addressed: the first in list order", {{"wlan0", {}}, {"eth0", info(4, {v4b})}, {"mlan0", info(5, {kV4})}},
       {}, found("eth0", 4, a9)},
      {"the wireless one wins over list order",
       {{"wlan0", info(3, {v4b})}, {"eth0", info(4, {kV4}, true)}, {"mlan0", {}}}, {}, found("eth0", 4, a7)},
      {"a wireless one without IPv4 gives way", {{"wlan0", info(3, {kV6LinkLocal}, true)}, {"eth0", info(4, {kV4})}},
       {}, found("eth0", 4, a7)},
      {"an addressed candidate beats a first one without IPv4", {{"wlan0", info(3, {})}, {"mlan0", info(6, {kV4})}},
       {}, found("mlan0", 6, a7)},
      {"lo by name, even in the list", {{"lo", info(1, {kV4})}}, {}, std::nullopt},
      {"loopback by flag", {{"eth0", InterfaceInfo{1, {kV4}, false, true}}}, {}, std::nullopt},
      {"nothing there", {{"wlan0", {}}, {"eth0", {}}}, found("eth0", 4, a7), std::nullopt},
      {"the current address stays beside a new one", {{"eth0", info(4, {v4b, kV4})}}, found("eth0", 4, a7),
       found("eth0", 4, a7)},
      {"gone and back with a new index", {{"eth0", info(9, {v4b, kV4})}}, found("eth0", 4, a7), found("eth0", 9, a9)},
      {"renamed, same index", {{"wlan0", {}}, {"eth0", info(3, {v4b, kV4})}}, found("wlan0", 3, a7),
       found("eth0", 3, a9)},
      {"no candidates", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ChooseInterface(c.candidates, c.current), c.want);
  }
}

TEST(SystemAddressesTest, ReadsInterfacesAndTheirWirelessMark) {
  support::TempDir sysfs;
  // The wireless mark is an entry named wireless in the interface's folder under the given root. A
  // made-up root lets the test mark lo, while index, flag and addresses come from the running
  // system.
  std::filesystem::create_directories(std::filesystem::path(sysfs.path()) / "lo" / "wireless");
  Result<std::optional<InterfaceInfo>> lo = SystemAddresses(sysfs.path())("lo");
  ASSERT_TRUE(lo) << lo.error().Text();
  // There are two layers: the Result tells whether the lookup worked, the optional inside it
  // whether the interface exists.
  ASSERT_TRUE(*lo);
  EXPECT_GT((*lo)->index, 0u);
  EXPECT_TRUE((*lo)->loopback);
  EXPECT_TRUE((*lo)->wireless);
  EXPECT_EQ(FirstIpv4((*lo)->addresses), (Ipv4{127, 0, 0, 1}));

  Result<std::optional<InterfaceInfo>> unmarked = SystemAddresses("")("lo");
  ASSERT_TRUE(unmarked && *unmarked);
  EXPECT_FALSE((*unmarked)->wireless);

  // An unknown name is a successful lookup with an empty value, so a caller can tell an interface
  // that is gone from a failed query.
  Result<std::optional<InterfaceInfo>> missing = SystemAddresses(sysfs.path())("no-such-if0");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace bindle::mdns
