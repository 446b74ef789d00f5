#include "web/receive_budget.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "web/listener.h"

namespace bindle::web {
namespace {

// Two connected stream sockets; `peer` is the client's end.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) own = fds[0], peer = fds[1];
  }
  ~SocketPair() { ::close(own), ::close(peer); }
  int own = -1, peer = -1;
};

// Everything recv(2) hands out on `fd` until it reports the end or nothing
// more is waiting.
std::size_t Drain(int fd) {
  std::size_t total = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

TEST(ReceiveBudgetTest, EachPhaseReceivesItsShareThenTheEnd) {
  SocketPair sockets;
  ASSERT_GE(sockets.own, 0);
  const std::string flood(10000, 'x');
  ASSERT_EQ(::write(sockets.peer, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));

  ReceiveBudget budget({.header_bytes = 1000, .body_bytes = 300});
  char peeked[64];
  EXPECT_EQ(::recv(sockets.own, peeked, sizeof peeked, MSG_PEEK), 64) << "a peek costs nothing";
  EXPECT_EQ(Drain(sockets.own), 1000u);
  AllowRequestBody();
  EXPECT_EQ(Drain(sockets.own), 300u);
  AllowNextRequest();
  EXPECT_EQ(Drain(sockets.own), 1000u);
}

TEST(ReceiveBudgetTest, OtherThreadsAndEndedBudgetsAreNotHeld) {
  SocketPair sockets;
  ASSERT_GE(sockets.own, 0);
  const std::string flood(6000, 'x');
  ASSERT_EQ(::write(sockets.peer, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  {
    ReceiveBudget budget({.header_bytes = 10, .body_bytes = 10});
    std::size_t elsewhere = 0;
    std::thread([&] { elsewhere = Drain(sockets.own); }).join();
    EXPECT_EQ(elsewhere, 6000u);
  }
  ASSERT_EQ(::write(sockets.peer, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  EXPECT_EQ(Drain(sockets.own), 6000u);
}

// A web server configured as the daemon's, with one page that echoes the
// body's length.
class BudgetedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigureListener(server_);
    auto echo = [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(std::to_string(request.body.size()), "text/plain");
    };
    server_.Get("/", echo);
    server_.Post("/", echo);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(BudgetedServerTest, EndlessHeadersAreCutOffEarly) {
  httplib::Client probe("127.0.0.1", port_);
  const int fd = [&] {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? s : -1;
  }();
  ASSERT_GE(fd, 0);
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  // Short header lines: the most lines, and so the most memory, per byte.
  std::string lines;
  for (int i = 0; i < 1024; ++i) lines += "a:b\r\n";
  std::size_t sent = 0;
  while (sent < 64u * 1024 * 1024) {
    const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The server stopped reading long before: what it took plus what the
  // socket buffers held.
  EXPECT_LT(sent, 16u * 1024 * 1024);

  auto home = probe.Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
}

TEST_F(BudgetedServerTest, FullRequestsKeepTheirConnection) {
  httplib::Client client("127.0.0.1", port_);
  client.set_keep_alive(true);
  // Near the limits on every request of one connection: 24 KiB of headers
  // and a 60 KiB body.
  httplib::Headers headers;
  for (int i = 0; i < 3; ++i) headers.emplace("X-Big-" + std::to_string(i), std::string(8000, 'h'));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto posted = client.Post("/", headers, std::string(60 * 1024, 'b'), "application/octet-stream");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(posted->body, std::to_string(60 * 1024));
    auto got = client.Get("/", headers);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
  }
}

}  // namespace
}  // namespace bindle::web
