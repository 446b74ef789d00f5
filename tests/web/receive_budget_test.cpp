/*
 * Exercises the limits on bytes, time and connections per address that BudgetedReceive applies on
 * a thread with a live ReceiveBudget. A budget begins with a request's headers; AllowRequestBody
 * and AllowNextRequest then move it from phase to phase. The first tests drive it by hand over
 * local socket pairs and a manual clock, so that no test has to wait for a deadline. The last ones
 * run a BudgetedServer on loopback, where the phases must change by themselves between the
 * requests of one connection.
 */
#include "web/receive_budget.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/manual_clock.h"
#include "web/listener.h"

namespace bindle::web {
namespace {

// Two connected stream sockets; `peer` is the client's end.
struct SocketPair {
  // If the pair cannot be made, both ends stay -1, which the tests check before use; closing -1
  // then merely fails.
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) own = fds[0], peer = fds[1];
  }
  ~SocketPair() { ::close(own), ::close(peer); }
  int own = -1, peer = -1;
};

// Everything the HTTP library's receive hands out on `fd` until it reports
// the end or nothing more is waiting.
std::size_t Drain(int fd) {
  // Adds up receives until one gives 0 or an error. MSG_DONTWAIT turns an empty socket into an
  // error instead of a wait, so the total alone does not tell a cut-off from a socket with nothing
  // left.
  std::size_t total = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t n = BudgetedReceive(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

// One receive of up to 4 KiB on `fd`; what it gave.
std::string ReceiveOnce(int fd) {
  char buffer[4096];
  const ssize_t n = BudgetedReceive(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The flood of 10000 bytes has no blank line, so only the caps end a phase: 1000 for headers, 300
// for a body of unknown length, 1000 again. The last Drain of headers asks once more after its
// 1000 and is told the end, and from then on a new phase gives nothing either.
TEST(ReceiveBudgetTest, EachPhaseReceivesItsShareThenTheEnd) {
  support::ManualClock clock;
  SocketPair sockets;
  ASSERT_GE(sockets.own, 0);
  const std::string flood(10000, 'x');
  ASSERT_EQ(::write(sockets.peer, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));

  ReceiveBudget budget({.header_bytes = 1000, .body_bytes = 300}, clock);
  char peeked[64];
  // Had the peek been charged, the receive after it would give 936 bytes and not 1000.
  EXPECT_EQ(BudgetedReceive(sockets.own, peeked, sizeof peeked, MSG_PEEK), 64) << "a peek costs nothing";
  EXPECT_EQ(ReceiveOnce(sockets.own).size(), 1000u);
  budget.AllowRequestBody(std::nullopt);
  EXPECT_EQ(ReceiveOnce(sockets.own).size(), 300u);
  budget.AllowNextRequest();
  EXPECT_EQ(Drain(sockets.own), 1000u) << "then the end";
  budget.AllowNextRequest();
  EXPECT_EQ(Drain(sockets.own), 0u) << "for good: the connection is cut off";
}

TEST(ReceiveBudgetTest, NeverTakesPastTheRequestsEnd) {
  support::ManualClock clock;
  SocketPair sockets;
  ASSERT_GE(sockets.own, 0);
  const std::string first = "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  // The request line ends in a bare line feed here, and the blank line after it must still be
  // recognised as the end of the headers.
  const std::string second = "GET /b HTTP/1.1\n\r\n";
  // All requests are waiting in the socket before the first receive, so it is the budget that
  // splits them and not the timing of the writes.
  const std::string sent = first + "hello" + second + "GET /c";
  ASSERT_EQ(::write(sockets.peer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));

  ReceiveBudget budget({.header_bytes = 1000, .body_bytes = 300}, clock);
  EXPECT_EQ(ReceiveOnce(sockets.own), first) << "the headers end at their blank line";
  budget.AllowRequestBody(5);
  EXPECT_EQ(ReceiveOnce(sockets.own), "hello") << "the body ends at its length";
  budget.AllowNextRequest();
  EXPECT_EQ(ReceiveOnce(sockets.own), second);
  budget.AllowRequestBody(0);
  budget.AllowNextRequest();
  EXPECT_EQ(ReceiveOnce(sockets.own), "GET /c") << "headers not yet ended: all there is";
  budget.AllowRequestBody(0);
  EXPECT_EQ(Drain(sockets.own), 0u) << "a body of no length";
}

TEST(ReceiveBudgetTest, APhaseEndsAtItsDeadline) {
  support::ManualClock clock;
  SocketPair sockets;
  ASSERT_GE(sockets.own, 0);
  ReceiveBudget budget({.header_bytes = 1000, .body_bytes = 300, .header_time = std::chrono::milliseconds(50)}, clock);
  ASSERT_EQ(::write(sockets.peer, "GE", 2), 2);
  EXPECT_EQ(Drain(sockets.own), 2u) << "the first read starts the clock";
  // One millisecond past the limit of 50, counted from the first read.
  clock.Advance(std::chrono::milliseconds(51));
  ASSERT_EQ(::write(sockets.peer, "T ", 2), 2);
  char byte;
  // Two bytes are waiting, so a result of 0 can only come from the deadline.
  EXPECT_EQ(BudgetedReceive(sockets.own, &byte, 1, 0), 0) << "reported closed";
}

// Alone, without a byte cap beside it.
TEST(ReceiveBudgetTest, EachLimitHoldsAlone) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    ReceiveLimits limits;
    bool in_body;       // the limit is the body's, else the headers'
    std::size_t bytes;  // what its phase receives of a flood; 0: timed
  };
  const Case cases[] = {
      {"header bytes", {.header_bytes = 1000}, false, 1000},
      {"body bytes", {.body_bytes = 300}, true, 300},
      {"header time", {.header_time = milliseconds(50)}, false, 0},
      {"body time", {.body_time = milliseconds(50)}, true, 0},
  };
  // Each case first runs through the phase without a limit, then through the limited one. For
  // "header bytes" the body phase takes 10000 bytes, and 10 more an hour later; the header phase
  // then gives 1000 of the next 10000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ManualClock clock;
    SocketPair sockets;
    ASSERT_GE(sockets.own, 0);
    auto send = [&](std::size_t size) {
      const std::string bytes(size, 'x');
      // An ASSERT inside a lambda leaves only the lambda, so after a failed write the test goes on
      // to its own checks.
      ASSERT_EQ(::write(sockets.peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    ReceiveBudget budget(c.limits, clock);
    auto enter = [&](bool body) { body ? budget.AllowRequestBody(std::nullopt) : budget.AllowNextRequest(); };

    enter(!c.in_body);
    send(10000);
    EXPECT_EQ(Drain(sockets.own), 10000u) << "the other phase has no cap";
    clock.Advance(std::chrono::hours(1));
    send(10);
    EXPECT_EQ(Drain(sockets.own), 10u) << "nor a deadline";

    enter(c.in_body);
    send(10000);
    if (c.bytes != 0) {
      EXPECT_EQ(Drain(sockets.own), c.bytes);
      continue;
    }
    // This read also starts the phase's clock, so it must come before the clock is moved on.
    EXPECT_EQ(Drain(sockets.own), 10000u) << "a deadline alone caps no bytes";
    clock.Advance(milliseconds(51));
    send(10);
    EXPECT_EQ(Drain(sockets.own), 0u) << "past the deadline";
  }
}

// Alone, without a byte cap beside it.
TEST(ReceiveBudgetTest, OneAddressHoldsOnlySoManyConnections) {
  support::ManualClock clock;
  // Local socket pairs all count as one address.
  SocketPair held, extra;
  ASSERT_GE(held.own, 0);
  ASSERT_GE(extra.own, 0);
  ASSERT_EQ(::write(held.peer, "x", 1), 1);
  ASSERT_EQ(::write(extra.peer, "x", 1), 1);
  const ReceiveLimits limits{.connections_per_peer = 1};

  // `entered` tells that the holder has its place, `release` keeps its budget alive until the
  // second connection has been tried.
  std::promise<void> entered, release;
  std::thread holder([&] {
    ReceiveBudget budget(limits, clock);
    // Receiving a byte before signalling proves that the holder was admitted, so the next
    // connection surely finds the address full.
    EXPECT_EQ(Drain(held.own), 1u);
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  // A value no Drain here can give, so the 0 expected below must have come from the thread.
  std::size_t refused = 99;
  // Each budget gets a thread of its own, as it applies to the thread it lives on. Joining at once
  // makes the result readable here.
  std::thread([&] {
    ReceiveBudget budget(limits, clock);
    refused = Drain(extra.own);
  }).join();
  // Not an ASSERT: returning early would destroy the joinable `holder`, which ends the process.
  EXPECT_EQ(refused, 0u);
  release.set_value();
  // The holder's budget ends with its thread, so its place is free only after this join.
  holder.join();

  std::size_t admitted = 0;
  std::thread([&] {
    ReceiveBudget budget(limits, clock);
    admitted = Drain(extra.own);
  }).join();
  // The refused receive left the byte in the socket, so it is still there to be read.
  EXPECT_EQ(admitted, 1u) << "the address has room again";
}

TEST(ReceiveBudgetTest, OtherThreadsOtherCallersAndEndedBudgetsAreNotHeld) {
  support::ManualClock clock;
  SocketPair sockets;
  ASSERT_GE(sockets.own, 0);
  const std::string flood(6000, 'x');
  ASSERT_EQ(::write(sockets.peer, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  {
    ReceiveBudget budget({.header_bytes = 10, .body_bytes = 10}, clock);
    std::size_t elsewhere = 0;
    // The budget allows 10 bytes, yet another thread gets all 6000 while it is alive.
    std::thread([&] { elsewhere = Drain(sockets.own); }).join();
    EXPECT_EQ(elsewhere, 6000u);
    // The API client and mDNS call the C library's recv(2) on a budgeted
    // thread too: it is not the budget's.
    ASSERT_EQ(::write(sockets.peer, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
    char buffer[8192];
    EXPECT_EQ(::recv(sockets.own, buffer, sizeof buffer, MSG_DONTWAIT), 6000);
  }
  ASSERT_EQ(::write(sockets.peer, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  // The same thread that held the budget receives without a cap once the budget's scope has ended.
  EXPECT_EQ(Drain(sockets.own), 6000u);
}

// A TCP connection to the loopback `port`, or -1.
int Connect(int port) {
  // If socket(2) fails, connect fails on the -1 as well, so a single check covers both.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return s;
  ::close(s);
  return -1;
}

// A web server configured as the daemon's, with one page that echoes the
// body's length.
class BudgetedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigureListener(server_);
    // Hooks of the pages' own: the budget marks a request's phases without
    // them, so the pipelined and keep-alive requests below would break if
    // it still relied on them.
    server_.set_logger([](const httplib::Request&, const httplib::Response&) {});
    server_.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto echo = [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(std::to_string(request.body.size()), "text/plain");
    };
    server_.Get("/", echo);
    server_.Post("/", echo);
    auto path = [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.path + " " + std::to_string(request.body.size()), "text/plain");
    };
    server_.Get("/p/.*", path);
    server_.Post("/p/.*", path);
    // The port is bound before the thread starts, so its number is known to the tests, and any
    // free one will do.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    // stop() acts only on a running server, which is why SetUp waits for that state. The join must
    // follow it, as listening ends only then.
    server_.stop();
    thread_.join();
  }

  BudgetedServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(BudgetedServerTest, EndlessHeadersAreCutOffEarly) {
  httplib::Client probe("127.0.0.1", port_);
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  // No blank line ever follows, so for the server the headers never end.
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  // Short header lines: the most lines, and so the most memory, per byte.
  std::string lines;
  // 1024 lines of 5 bytes make 5120 bytes a send.
  for (int i = 0; i < 1024; ++i) lines += "a:b\r\n";
  std::size_t sent = 0;
  // The bound ends the loop even if the server never closes the connection; normally a failing
  // send does.
  while (sent < 64u * 1024 * 1024) {
    // MSG_NOSIGNAL makes a send on the closed connection return an error instead of killing the
    // test with SIGPIPE.
    const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The server stopped reading long before: what it took plus what the
  // socket buffers held.
  EXPECT_LT(sent, 16u * 1024 * 1024);

  // One connection cut off must not stop the server from answering others.
  auto home = probe.Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
}

TEST_F(BudgetedServerTest, PipelinedRequestsAreAnsweredInOrder) {
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string requests =
      "GET /p/1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /p/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /p/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // One send delivers all three requests together, so a receive that took bytes past a request's
  // end would lose the start of the next.
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  std::string answers;
  char buffer[4096];
  // The last request asks to close the connection, which is what ends this loop.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answers.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t one = answers.find("/p/1 0"), two = answers.find("/p/2 5"), three = answers.find("/p/3 0");
  ASSERT_NE(three, std::string::npos) << answers;
  // A missing answer has position npos, the largest value, so these two comparisons also fail if
  // the first or second was not found.
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
}

TEST_F(BudgetedServerTest, FullRequestsKeepTheirConnection) {
  httplib::Client client("127.0.0.1", port_);
  client.set_keep_alive(true);
  // Near the limits on every request of one connection: 24 KiB of headers
  // and a 60 KiB body.
  httplib::Headers headers;
  for (int i = 0; i < 3; ++i) headers.emplace("X-Big-" + std::to_string(i), std::string(8000, 'h'));
  // Four rounds of two requests send over 430000 bytes through one connection, so this works only
  // if each request gets a fresh allowance.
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
