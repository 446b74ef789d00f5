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

#include <filesystem>

#include "query_builder.h"

namespace bindle::mdns {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mdns_test_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

TEST(MdnsServerTest, AnswersLegacyQueriesUntilShutdown) {
  TempDir dir;
  MdnsOptions options;
  options.interface = "lo";
  options.mdns_port = 0;
  Result<std::unique_ptr<Server>> server = Start(TestLogger(dir), options);
  ASSERT_TRUE(server) << server.error().Text();
  const std::uint16_t port = (*server)->port();
  ASSERT_NE(port, 0);

  const auto query = test_support::BuildQuery(0x1234, {{"kobo._http._tcp.local.", LDNS_RR_TYPE_SRV}});
  std::optional<std::vector<std::uint8_t>> reply = AskLoopback(port, query, 2000);
  ASSERT_TRUE(reply);
  test_support::DecodedReply r = test_support::Decode(*reply);
  EXPECT_EQ(r.id, 0x1234);
  EXPECT_THAT(r.answers, ElementsAre("kobo._http._tcp.local. 120 IN SRV 10 1 5626 bindle-kobo.local."));
  EXPECT_THAT(r.additional, ElementsAre("bindle-kobo.local. 120 IN A 127.0.0.1"));

  (*server)->Shutdown();
  (*server)->Shutdown();
  EXPECT_FALSE(AskLoopback(port, query, 200));
}

TEST(MdnsServerTest, HostNameThatCannotBeAdvertisedFailsTheStart) {
  TempDir dir;
  MdnsOptions options;
  options.host_name = "not.one.label";
  options.addresses = [](const std::string&) -> Result<std::optional<InterfaceInfo>> {
    return std::optional<InterfaceInfo>(InterfaceInfo{1, {{{192, 0, 2, 1}, true}}});
  };
  Result<std::unique_ptr<Server>> server = Start(TestLogger(dir), options);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_THAT(server.error().Text(), HasSubstr("mdns: create service: host name \"not.one.label\""));
}

TEST(MdnsServerTest, InterfaceWithoutSocketsFailsTheStart) {
  TempDir dir;
  MdnsOptions options;
  options.mdns_port = 0;
  // An index no interface has: neither family can join its group there.
  options.addresses = [](const std::string&) -> Result<std::optional<InterfaceInfo>> {
    return std::optional<InterfaceInfo>(InterfaceInfo{999999, {{{192, 0, 2, 1}, true}}});
  };
  Result<std::unique_ptr<Server>> server = Start(TestLogger(dir), options);
  ASSERT_FALSE(server);
  EXPECT_THAT(server.error().Text(), HasSubstr("mdns: start server: listen on wlan0 over IPv4: "));
}

}  // namespace
}  // namespace bindle::mdns
