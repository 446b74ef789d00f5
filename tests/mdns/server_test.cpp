// The responder end to end on the loopback interface: real sockets, the
// receiving thread and its shutdown. Traffic stays on "lo".
#include "mdns/mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "query_builder.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace bindle::mdns {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using support::PollUntil;
using support::TempDir;

logging::Logger TestLogger(const TempDir& dir) {
  Result<logging::Logger> log = logging::New({.dir = dir.path(), .stderr_fd = -1});
  EXPECT_TRUE(log);
  return *log;
}

// Sends `query` from a fresh socket to 127.0.0.1:port and waits briefly for
// one datagram back.
std::optional<std::vector<std::uint8_t>> AskLoopback(std::uint16_t port, const std::vector<std::uint8_t>& query,
                                                     int wait_ms) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(query.size()));
  pollfd p{fd, POLLIN, 0};
  std::optional<std::vector<std::uint8_t>> reply;
  if (::poll(&p, 1, wait_ms) == 1) {
    std::vector<std::uint8_t> buffer(9000);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) reply.emplace(buffer.begin(), buffer.begin() + n);
  }
  ::close(fd);
  return reply;
}

// Returns once the watcher has looked at the interface twice more: it acted
// on what it saw at the first of those looks before it made the second.
bool LooksTwiceMore(const std::atomic<int>& looks) {
  const int seen = looks.load();
  return PollUntil([&] { return looks.load() >= seen + 2; });
}

int CountLogLines(const TempDir& dir, const std::string& message) {
  std::ifstream in(dir / "logs");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  int n = 0;
  for (std::size_t at = all.find("\t" + message + "\t"); at != std::string::npos;
       at = all.find("\t" + message + "\t", at + 1)) {
    ++n;
  }
  return n;
}

// Stands in for wlan0: the loopback interface's index, so the sockets are
// real, with the IPv4 addresses the test lists (none: no interface).
class CannedInterface {
 public:
  void Set(std::optional<std::vector<Ipv4>> addresses) {
    std::lock_guard<std::mutex> lock(mu_);
    addresses_ = std::move(addresses);
  }
  AddressSource Source() {
    return [this](const std::string&) -> Result<std::optional<InterfaceInfo>> {
      looks_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu_);
      if (!addresses_) return std::optional<InterfaceInfo>();
      InterfaceInfo info{if_nametoindex("lo"), {}};
      for (const Ipv4& a : *addresses_) info.addresses.push_back({{a.begin(), a.end()}, true});
      return std::optional<InterfaceInfo>(std::move(info));
    };
  }
  // How often the watcher has looked at the interface.
  const std::atomic<int>& looks() const { return looks_; }

 private:
  std::mutex mu_;
  std::optional<std::vector<Ipv4>> addresses_;
  std::atomic<int> looks_{0};
};

// Options that follow "wlan0" and advertise the host name "bindle-kobo".
MdnsOptions WlanOptions() {
  MdnsOptions options;
  options.interfaces = {"wlan0"};
  options.host_name = "bindle-kobo";
  return options;
}

TEST(MdnsServerTest, AnswersLegacyQueriesUntilShutdown) {
  TempDir dir;
  CannedInterface wlan;
  wlan.Set(std::vector<Ipv4>{{127, 0, 0, 1}});
  MdnsOptions options = WlanOptions();
  options.addresses = wlan.Source();
  options.service_port = 5626;
  options.mdns_port = 0;
  Result<std::unique_ptr<Advertiser>> server = Start(TestLogger(dir), options);
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_TRUE(PollUntil([&] { return (*server)->advertising(); }));
  const std::uint16_t port = (*server)->port();
  // Queries are answered once the name is claimed, probes first.
  ASSERT_TRUE(PollUntil([&] { return CountLogLines(dir, "advertising hostname") == 1; }));

  const auto query = test_support::BuildQuery(0x1234, {{"kobo._http._tcp.local.", LDNS_RR_TYPE_SRV}});
  std::optional<std::vector<std::uint8_t>> reply = AskLoopback(port, query, 2000);
  ASSERT_TRUE(reply);
  test_support::DecodedReply r = test_support::Decode(*reply);
  EXPECT_EQ(r.id, 0x1234);
  EXPECT_THAT(r.answers, ElementsAre("kobo._http._tcp.local. 120 IN SRV 10 1 5626 bindle-kobo.local."));
  EXPECT_THAT(r.additional, ElementsAre("bindle-kobo.local. 120 IN A 127.0.0.1"));

  (*server)->Shutdown();
  (*server)->Shutdown();
  EXPECT_FALSE((*server)->advertising());
  EXPECT_FALSE(AskLoopback(port, query, 200));
}

// The A record the responder gives for the host name now, or "" when it
// does not answer.
std::string AdvertisedAddress(const Advertiser& server) {
  const std::uint16_t port = server.port();
  if (port == 0) return "";
  const auto query = test_support::BuildQuery(7, {{"bindle-kobo.local.", LDNS_RR_TYPE_A}});
  std::optional<std::vector<std::uint8_t>> reply = AskLoopback(port, query, 200);
  if (!reply) return "";
  test_support::DecodedReply r = test_support::Decode(*reply);
  return r.answers.size() == 1 ? r.answers[0] : "";
}

TEST(MdnsServerTest, FollowsTheInterfaceThroughItsAddressChanges) {
  TempDir dir;
  CannedInterface wlan;
  std::atomic<int> wifi_ups{0};
  MdnsOptions options = WlanOptions();
  options.mdns_port = 0;
  options.events = InterfaceEvents::Source::kPoll;
  options.poll_interval = std::chrono::milliseconds(10);
  options.addresses = wlan.Source();
  options.on_wifi_up = [&] { ++wifi_ups; };
  Result<std::unique_ptr<Advertiser>> started = Start(TestLogger(dir), options);
  ASSERT_TRUE(started) << started.error().Text();
  const Advertiser& server = **started;
  const auto answers = [&](const std::string& ip) {
    return PollUntil([&] { return AdvertisedAddress(server) == "bindle-kobo.local. 120 IN A " + ip; });
  };

  ASSERT_TRUE(LooksTwiceMore(wlan.looks()));
  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(wifi_ups, 0);

  wlan.Set(std::vector<Ipv4>{{192, 0, 2, 1}});
  EXPECT_TRUE(answers("192.0.2.1"));
  // The watcher tells of Wi-Fi once it answers on the new address.
  EXPECT_TRUE(PollUntil([&] { return wifi_ups == 1; }));

  // A second address beside the advertised one changes nothing.
  wlan.Set(std::vector<Ipv4>{{192, 0, 2, 5}, {192, 0, 2, 1}});
  ASSERT_TRUE(LooksTwiceMore(wlan.looks()));
  EXPECT_TRUE(answers("192.0.2.1"));
  EXPECT_EQ(CountLogLines(dir, "advertising hostname"), 1);

  // The advertised address goes: the other one is advertised, and Wi-Fi
  // never went down.
  wlan.Set(std::vector<Ipv4>{{192, 0, 2, 5}});
  EXPECT_TRUE(answers("192.0.2.5"));
  EXPECT_EQ(CountLogLines(dir, "advertising hostname"), 2);
  EXPECT_EQ(wifi_ups, 1);

  // Wi-Fi off: the sockets close, without an error.
  wlan.Set(std::nullopt);
  EXPECT_TRUE(PollUntil([&] { return server.port() == 0; }));

  // Wi-Fi on again.
  wlan.Set(std::vector<Ipv4>{{192, 0, 2, 6}});
  EXPECT_TRUE(answers("192.0.2.6"));
  EXPECT_TRUE(PollUntil([&] { return wifi_ups == 2; }));
  EXPECT_EQ(CountLogLines(dir, "advertising hostname"), 3);
  EXPECT_EQ(CountLogLines(dir, "mDNS failed"), 0);
}

// The name won is written beside the state files and tried first at the
// next start; a file that holds no usable name is passed over.
TEST(MdnsServerTest, StartsFromTheRememberedNameAndRemembersTheOneWon) {
  struct Case {
    std::string file, want;
  };
  for (const Case& c : {Case{"bindle-kobo-4\n", "bindle-kobo-4"}, Case{"not one label\n", "bindle-kobo"},
                        Case{"", "bindle-kobo"}}) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const std::string file = dir / "hostname";
    if (!c.file.empty()) std::ofstream(file) << c.file;
    CannedInterface wlan;
    wlan.Set(std::vector<Ipv4>{{127, 0, 0, 1}});
    HeldName held("unset");
    MdnsOptions options = WlanOptions();
    options.addresses = wlan.Source();
    options.mdns_port = 0;
    options.name_file = file;
    options.held_name = &held;
    Result<std::unique_ptr<Advertiser>> server = Start(TestLogger(dir), options);
    ASSERT_TRUE(server) << server.error().Text();
    // Held from the start, before any probe: the connect link names it.
    EXPECT_EQ(held.Get(), c.want);
    ASSERT_TRUE(PollUntil([&] { return CountLogLines(dir, "advertising hostname") == 1; }));
    const auto query = test_support::BuildQuery(7, {{c.want + ".local.", LDNS_RR_TYPE_A}});
    std::optional<std::vector<std::uint8_t>> reply = AskLoopback((*server)->port(), query, 2000);
    ASSERT_TRUE(reply);
    EXPECT_THAT(test_support::Decode(*reply).answers, ElementsAre(c.want + ".local. 120 IN A 127.0.0.1"));
    std::ifstream in(file);
    std::string remembered;
    std::getline(in, remembered);
    EXPECT_EQ(remembered, c.want);
    EXPECT_EQ((*server)->host_name(), c.want);
  }
}

TEST(MdnsServerTest, HostNameThatCannotBeAdvertisedFailsTheStart) {
  TempDir dir;
  MdnsOptions options = WlanOptions();
  options.host_name = "not.one.label";
  options.addresses = [](const std::string&) -> Result<std::optional<InterfaceInfo>> {
    return std::optional<InterfaceInfo>(InterfaceInfo{1, {{{192, 0, 2, 1}, true}}});
  };
  Result<std::unique_ptr<Advertiser>> server = Start(TestLogger(dir), options);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_THAT(server.error().Text(), HasSubstr("mdns: create service: host name \"not.one.label\""));
}

TEST(MdnsServerTest, InterfaceWithoutSocketsIsLoggedAndFollowedOn) {
  TempDir dir;
  MdnsOptions options = WlanOptions();
  options.mdns_port = 0;
  options.events = InterfaceEvents::Source::kPoll;
  options.poll_interval = std::chrono::milliseconds(10);
  // An index no interface has: neither family can join its group there.
  std::atomic<int> looks{0};
  options.addresses = [&looks](const std::string&) -> Result<std::optional<InterfaceInfo>> {
    looks.fetch_add(1);
    return std::optional<InterfaceInfo>(InterfaceInfo{999999, {{{192, 0, 2, 1}, true}}});
  };
  Result<std::unique_ptr<Advertiser>> server = Start(TestLogger(dir), options);
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_TRUE(PollUntil([&] { return CountLogLines(dir, "mDNS failed") == 1; }));
  ASSERT_TRUE(LooksTwiceMore(looks));
  (*server)->Shutdown();
  // Once per address, not at every look at the interface.
  EXPECT_EQ(CountLogLines(dir, "mDNS failed"), 1);
  std::ifstream in(dir / "logs");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("mdns: start server: listen on wlan0 over IPv4: "));
}

// Holds a UDP port over IPv4 (and IPv6 where the machine has it) the way
// a program does that shares it with nobody: without SO_REUSEADDR.
class HeldPort {
 public:
  HeldPort() {
    v4_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    EXPECT_EQ(::bind(v4_, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    socklen_t size = sizeof any;
    ::getsockname(v4_, reinterpret_cast<sockaddr*>(&any), &size);
    port_ = ntohs(any.sin_port);
    v6_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(v6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(port_);
    (void)::bind(v6_, reinterpret_cast<const sockaddr*>(&any6), sizeof any6);
  }
  ~HeldPort() { Release(); }
  std::uint16_t port() const { return port_; }
  void Release() {
    for (int* fd : {&v4_, &v6_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  int v4_ = -1, v6_ = -1;
  std::uint16_t port_ = 0;
};

// Another program holds the mDNS port: Wi-Fi is still reported up at each
// new address, the failure is logged once however often the address
// changes, and the held name is marked as unanswered until the responder
// listens again.
TEST(MdnsServerTest, APortHeldElsewhereIsLoggedOnceAndMarkedUntilItListens) {
  TempDir dir;
  HeldPort taken;
  CannedInterface wlan;
  HeldName held("bindle-kobo");
  std::atomic<int> wifi_ups{0};
  MdnsOptions options = WlanOptions();
  options.mdns_port = taken.port();
  options.events = InterfaceEvents::Source::kPoll;
  options.poll_interval = std::chrono::milliseconds(10);
  options.addresses = wlan.Source();
  options.held_name = &held;
  options.on_wifi_up = [&] { ++wifi_ups; };
  Result<std::unique_ptr<Advertiser>> started = Start(TestLogger(dir), options);
  ASSERT_TRUE(started) << started.error().Text();

  wlan.Set(std::vector<Ipv4>{{127, 0, 0, 1}});
  ASSERT_TRUE(PollUntil([&] { return wifi_ups == 1; }));
  EXPECT_TRUE(held.unanswered());
  EXPECT_EQ(CountLogLines(dir, "mDNS failed"), 1);
  // Wi-Fi off and on again: up once more, and the same failure is not
  // logged again.
  wlan.Set(std::nullopt);
  ASSERT_TRUE(PollUntil([&] { return !held.unanswered(); }));
  wlan.Set(std::vector<Ipv4>{{127, 0, 0, 2}});
  ASSERT_TRUE(PollUntil([&] { return wifi_ups == 2; }));
  EXPECT_TRUE(held.unanswered());
  EXPECT_EQ(CountLogLines(dir, "mDNS failed"), 1);

  // The port is free at the next address: answered again.
  taken.Release();
  wlan.Set(std::vector<Ipv4>{{127, 0, 0, 1}});
  ASSERT_TRUE(PollUntil([&] { return CountLogLines(dir, "advertising hostname") == 1; }));
  EXPECT_FALSE(held.unanswered());
  EXPECT_EQ(CountLogLines(dir, "mDNS failed"), 1);
}

// Wi-Fi is up while one of the interfaces holds an IPv4 address, read from
// the interfaces and nothing else.
TEST(MdnsInterfaceTest, WifiIsUpWhileAnInterfaceHoldsAnIpv4Address) {
  struct Case {
    const char* name;
    std::optional<InterfaceInfo> wlan0;
    bool fails;
    bool up;
  };
  const InterfaceInfo v4{3, {{{192, 0, 2, 1}, true}}};
  const InterfaceInfo v6_only{3, {{std::vector<std::uint8_t>(16, 0xfe), true}}};
  const Case cases[] = {
      {"no interface", std::nullopt, false, false},
      {"IPv6 only", v6_only, false, false},
      {"an IPv4 address", v4, false, true},
      // Unknown counts as up: a pass asked for offline only fails.
      {"the listing fails", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddressSource source = [&c](const std::string& name) -> Result<std::optional<InterfaceInfo>> {
      if (c.fails) return Error(ErrorCode::kIo, "list interface addresses: no memory");
      return name == "wlan0" ? c.wlan0 : std::nullopt;
    };
    EXPECT_EQ(HoldsIpv4(source, {"eth0", "wlan0"}), c.up);
  }
}

}  // namespace
}  // namespace bindle::mdns
