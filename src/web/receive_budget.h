// What one HTTP connection may send, and how fast, while a request is being
// read. The HTTP library caps the length of each header line but neither the
// number of header lines nor what it buffers of one overlong line, and its
// time-out covers each read, not a request: a client could grow the daemon
// by the megabyte with a request that never ends, or hold a connection for
// ever by sending a byte a second. The limits are enforced where the library
// reads the socket: the library's implementation is compiled with its recv(2)
// calls routed to BudgetedReceive (web/http_library.cpp), which passes
// straight through except on a thread that is serving a connection under a
// ReceiveBudget, where it receives no more than the phase of the request
// allows, and no later than its deadline, and then reports the connection
// closed. Every other recv(2) of the process (the API client's, mDNS) is the
// C library's own, on any thread.
//
// A budget belongs to one connection: the server makes it when it starts
// serving the connection and drops it when the connection closes
// (web/budgeted_server.h), and marks where each request's headers end and
// where the next request begins.
//
// One client address may hold only so many connections at once, so a crowd
// from one machine cannot take every worker; the others are cut off at
// their first read.
//
// The phases: the request line and headers get `header_bytes` and
// `header_time` from their first read; once they are read (AllowRequestBody,
// once the headers are parsed) the body gets its length, capped at
// `body_bytes`, and `body_time`; the next request on the connection
// (AllowNextRequest) starts over.
//
// A phase never receives past the end of its part of the request (the blank
// line after the headers, the body's length), so requests that a client
// sends back to back on one connection stay in the socket until the library
// reads each in turn.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/clock.h"

namespace bindle::web {

// Each limit holds on its own; 0 lifts it. With every one 0 the connection's
// reads are not watched at all.
struct ReceiveLimits {
  std::size_t header_bytes = 0;  // 0: no cap on the request line and headers
  std::size_t body_bytes = 0;    // 0: no cap on a body but its length
  std::chrono::milliseconds header_time{0};  // 0: no deadline
  std::chrono::milliseconds body_time{0};
  // The most connections from one address that are read at once; a further
  // one is reported closed at its first read. 0: any number.
  std::size_t connections_per_peer = 0;
};

// The budget of one connection, served on the thread that makes it: that
// thread's reads through BudgetedReceive are counted against it until it is
// destroyed. One per thread at a time. Not thread-safe: the serving thread
// alone uses it.
class ReceiveBudget {
 public:
  ReceiveBudget(ReceiveLimits limits, const base::Clock& clock);
  ~ReceiveBudget();
  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  // The headers of the current request are read: its body, `length` bytes
  // long or of unknown length (chunked), may come.
  void AllowRequestBody(std::optional<std::size_t> length);
  // A new request may come: the headers' phase starts again.
  void AllowNextRequest();

  // recv(2) under this budget. MSG_PEEK reads pass straight through and
  // cost nothing.
  ssize_t Receive(int fd, void* buffer, std::size_t length, int flags);

 private:
  void StartPhase(bool headers, std::size_t bytes, std::chrono::milliseconds time_limit);
  bool Admitted(int fd);
  bool PastDeadline();
  std::size_t UpToHeadersEnd(const char* data, std::size_t size);

  const ReceiveLimits limits_;
  const base::Clock& clock_;
  const bool watched_;  // some limit is set
  bool in_headers_ = true;
  std::size_t left_ = 0;
  // Set by the phase's first read; none while time_limit_ is 0.
  std::chrono::milliseconds time_limit_{0};
  std::optional<base::Clock::SteadyTime> deadline_;
  // How much of "\n\r\n", the blank line that ends the headers, the bytes
  // received so far end with.
  int blank_line_seen_ = 0;
  // The client's address, once the connection's first read asked it.
  std::optional<std::string> peer_;
  bool refused_ = false;  // the address has its fill of connections
  // A limit was passed: the connection stays cut off. The library answers a
  // request whose headers broke off with 400 and would go on reading.
  bool cut_ = false;
};

// recv(2) under the budget of the connection the calling thread serves, if
// it has one; the C library's recv(2) otherwise.
ssize_t BudgetedReceive(int fd, void* buffer, std::size_t length, int flags);

}  // namespace bindle::web
