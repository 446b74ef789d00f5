// What one HTTP connection may send, and how fast, while a request is being
// read. The HTTP library caps the length of each header line but neither the
// number of header lines nor what it buffers of one overlong line, and its
// time-out covers each read, not a request: a client could grow the daemon
// by the megabyte with a request that never ends, or hold a connection for
// ever by sending a byte a second. The limits are enforced where the library
// reads the socket: the library's implementation is compiled with its recv(2)
// calls routed to BudgetedReceive (web/http_library.cpp), which passes
// straight through except on a thread that serves a connection under a
// ReceiveBudget, where it receives no more than the phase of the request
// allows, and no later than its deadline, and then reports the connection
// closed. Every other recv(2) of the process (the API client's, mDNS) is the
// C library's own, on any thread.
//
// One client address may hold only so many connections at once, so a crowd
// from one machine cannot take every worker; the others are cut off at
// their first read.
//
// The phases: the request line and headers get `header_bytes` and
// `header_time` from their first read; once they are read (AllowRequestBody,
// at routing) the body gets its length, capped at `body_bytes`, and
// `body_time`; after the answer (AllowNextRequest) the next request on the
// connection starts over.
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

namespace bindle::web {

struct ReceiveLimits {
  std::size_t header_bytes = 0;  // 0: no cap at all
  std::size_t body_bytes = 0;
  std::chrono::milliseconds header_time{0};  // 0: no deadline
  std::chrono::milliseconds body_time{0};
  // The most connections from one address that are read at once; a further
  // one is reported closed at its first read. 0: any number.
  std::size_t connections_per_peer = 0;
};

// Puts the connection served on the calling thread under `limits` until the
// object goes out of scope. Not nestable.
class ReceiveBudget {
 public:
  explicit ReceiveBudget(ReceiveLimits limits);
  ~ReceiveBudget();
  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;
};

// recv(2) under the calling thread's budget, if it has one. MSG_PEEK reads
// pass straight through and cost nothing.
ssize_t BudgetedReceive(int fd, void* buffer, std::size_t length, int flags);

// The headers of the calling thread's current request are read: its body,
// `length` bytes long or of unknown length (chunked), may come. Does nothing
// on a thread without a budget.
void AllowRequestBody(std::optional<std::size_t> length);

// The answer is sent: the next request may come. Does nothing on a thread
// without a budget.
void AllowNextRequest();

}  // namespace bindle::web
