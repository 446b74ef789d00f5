// Transport settings of the web interface's HTTP server that the library
// cannot take as compile-time settings: the limits on a whole request and the
// connection workers. They keep a crowd of idle or slow clients from holding
// the interface hostage and keep memory bounded. The library's own limits
// (time-outs, keep-alive, body and line lengths, listen backlog) are fixed
// where it is compiled, in src/web/CMakeLists.txt.
#pragma once

#include <httplib.h>

#include <chrono>

#include "base/clock.h"
#include "base/result.h"
#include "web/budgeted_server.h"
#include "web/worker_pool.h"

namespace bindle::web {

struct ListenerOptions {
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
  // Times the phases of a request; nullptr is the system's clock.
  const base::Clock* clock = nullptr;
  WorkerPoolOptions workers;
};

// Applies the settings to `server`; call before it listens. The library
// itself, as compiled, closes a connection idle for 3 s or after 20 requests,
// waits at most 5 s for each read or write, caps the request line and each
// header line at 8192 bytes (414 and 400), bodies at 64 KiB and URL-encoded
// bodies at 8192 bytes (413).
void ConfigureListener(BudgetedServer& server, ListenerOptions options = {});

// Binds `port` on every local address: IPv6 and IPv4 on one dual-stack
// socket, or IPv4 alone where the kernel has no IPv6. The error reads
// "listen tcp :<port>: <reason>".
Status BindAllAddresses(httplib::Server& server, int port);

}  // namespace bindle::web
