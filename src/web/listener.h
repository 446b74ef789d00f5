// Transport settings of the web interface's HTTP server: size limits, short
// time-outs and the connection workers. They keep a crowd of idle or slow
// clients from holding the interface hostage and keep memory bounded.
#pragma once

#include <httplib.h>

#include <chrono>

#include "base/result.h"
#include "web/worker_pool.h"

namespace bindle::web {

struct ListenerOptions {
  // An open connection with no request coming is closed after this long.
  time_t keep_alive_seconds = 3;
  // Longest wait for the next bytes of a request, or to send the answer.
  time_t read_timeout_seconds = 5;
  time_t write_timeout_seconds = 5;
  std::size_t keep_alive_max_requests = 20;
  // Largest request body: the developer form is a few hundred bytes.
  std::size_t max_body_bytes = 64 * 1024;
  // Most bytes of request line and headers together, whatever the number of
  // lines; beyond it the connection is dropped.
  std::size_t max_header_bytes = 32 * 1024;
  // Longest time from a request's first byte to the end of its headers, and
  // for its body, however steadily the bytes come; then the connection is
  // dropped, and its worker is free again.
  std::chrono::milliseconds header_time{10000};
  std::chrono::milliseconds body_time{10000};
  // Connections read at once from one client address: a browser opens six
  // at most.
  std::size_t connections_per_peer = 16;
  WorkerPoolOptions workers;
};

// Applies the settings to `server`; call before it listens. The request
// line and each header line are capped at 8192 bytes by the library itself
// (414 and 400), URL-encoded bodies at 8192 bytes (413). Takes the server's
// pre-routing handler and logger, which mark where a request's headers and
// answer end for the receive budget.
void ConfigureListener(httplib::Server& server, ListenerOptions options = {});

// Binds `port` on every local address: IPv6 and IPv4 on one dual-stack
// socket, or IPv4 alone where the kernel has no IPv6. Also widens the
// listen backlog, which the library fixes at 5, so a burst of connections
// waits in the kernel instead of being dropped and retried a second later.
// The error reads "listen tcp :<port>: <reason>".
Status BindAllAddresses(httplib::Server& server, int port);

}  // namespace bindle::web
