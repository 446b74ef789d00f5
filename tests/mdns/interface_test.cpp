#include "mdns/interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


namespace bindle::mdns {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

const InterfaceAddress kV6LinkLocal{Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true};
const InterfaceAddress kV4{Bytes{192, 0, 2, 7}, true};

TEST(FirstIpv4Test, PicksTheFirstMaskedIpv4Address) {
  struct Case {
    std::string what;
    std::vector<InterfaceAddress> addresses;
    std::optional<Ipv4> want;
  };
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
  const FoundInterface advertised{.address = {192, 0, 2, 7}, .name = "wlan0", .index = 3};
  const FoundInterface second{.address = {192, 0, 2, 9}, .name = "wlan0", .index = 3};
  struct Case {
    std::string what;
    std::optional<FoundInterface> current;
    std::optional<InterfaceInfo> seen;
    std::optional<FoundInterface> want;
  };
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

TEST(SystemAddressesTest, ReadsTheLoopbackInterface) {
  Result<std::optional<InterfaceInfo>> lo = SystemAddresses()("lo");
  ASSERT_TRUE(lo) << lo.error().Text();
  ASSERT_TRUE(*lo);
  EXPECT_GT((*lo)->index, 0u);
  EXPECT_EQ(FirstIpv4((*lo)->addresses), (Ipv4{127, 0, 0, 1}));

  Result<std::optional<InterfaceInfo>> missing = SystemAddresses()("no-such-if0");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace bindle::mdns
