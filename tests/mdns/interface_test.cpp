#include "mdns/interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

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

TEST(WaitForInterfaceTest, PollsUntilAnIpv4AddressAppears) {
  using Answer = Result<std::optional<InterfaceInfo>>;
  std::deque<Answer> answers;
  answers.push_back(std::optional<InterfaceInfo>());                        // no interface yet
  answers.push_back(Error(ErrorCode::kIo, "list interface addresses"));     // listing failed
  answers.push_back(std::optional<InterfaceInfo>(InterfaceInfo{3, {}}));    // no addresses
  answers.push_back(std::optional<InterfaceInfo>(InterfaceInfo{3, {kV6LinkLocal}}));
  answers.push_back(std::optional<InterfaceInfo>(InterfaceInfo{3, {kV6LinkLocal, kV4}}));
  std::vector<std::string> asked;
  AddressSource source = [&](const std::string& name) {
    asked.push_back(name);
    Answer next = answers.front();
    answers.pop_front();
    return next;
  };
  std::vector<std::chrono::milliseconds> sleeps;
  FoundInterface found = waitForInterface("wlan0", source, std::chrono::milliseconds(2000),
                                          [&](std::chrono::milliseconds d) { sleeps.push_back(d); });

  EXPECT_EQ(found.address, (Ipv4{192, 0, 2, 7}));
  EXPECT_EQ(found.name, "wlan0");
  EXPECT_EQ(found.index, 3u);
  EXPECT_EQ(asked, std::vector<std::string>(5, "wlan0"));
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(2000)));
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
