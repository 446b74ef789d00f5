// A cap on the bytes one HTTP connection may send while a request is being
// read. The HTTP library caps the length of each header line but neither
// the number of header lines nor what it buffers of one overlong line, so a
// client could grow the daemon by the megabyte with a request that never
// ends. The cap is enforced where the library reads the socket: this module
// supplies the process's recv(2), which passes straight through except on a
// thread that serves a connection under a ReceiveBudget, where it receives
// no more than the phase of the request allows and then reports the
// connection closed.
//
// The phases: the request line and headers get `header_bytes`; once they are
// read (AllowRequestBody, at routing) the body and what the client may have
// sent ahead get `body_bytes`; after the answer (AllowNextRequest) the next
// request on the connection starts over.
#pragma once

#include <cstddef>

namespace bindle::web {

struct ReceiveLimits {
  std::size_t header_bytes = 0;  // 0: no cap at all
  std::size_t body_bytes = 0;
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

// The headers of the calling thread's current request are read: the body may
// come. Does nothing on a thread without a budget.
void AllowRequestBody();

// The answer is sent: the next request may come. Does nothing on a thread
// without a budget.
void AllowNextRequest();

}  // namespace bindle::web
