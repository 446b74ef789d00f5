/*
 * Sets up a server before it listens: receive limits and worker pool first, then the listening
 * socket. Binding tries the IPv6 wildcard and falls back to IPv4 only for errors that mean IPv6 is
 * unavailable.
 */
#include "web/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace bindle::web {

void ConfigureListener(BudgetedServer& server, ListenerOptions options) {
  // The body phase needs room for the largest body (the library refuses
  // more) and its chunked framing; it is the library's cap that binds.
  server.SetReceiveLimits({.header_bytes = options.max_header_bytes,
                           .body_bytes = 2 * CPPHTTPLIB_PAYLOAD_MAX_LENGTH + 16 * 1024,
                           .header_time = options.header_time,
                           .body_time = options.body_time,
                           .connections_per_peer = options.connections_per_peer},
                          base::ClockOr(options.clock));
  // Copied because `options` is gone by the time the server calls the factory; the server owns the
  // pool it returns.
  const WorkerPoolOptions workers = options.workers;
  server.new_task_queue = [workers] { return new WorkerPool(workers); };
}

Status BindAllAddresses(httplib::Server& server, int port) {
  server.set_socket_options([](int sock) {
    int on = 1;
    int off = 0;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With V6ONLY off, the "::" socket takes IPv4 clients too.
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  });
  // Cleared so that an earlier call's errno is not taken for the reason this bind failed.
  errno = 0;
  bool bound = server.bind_to_port("::", port);
  // Other failures, such as a port already in use, are reported without trying IPv4.
  if (!bound && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
    errno = 0;
    bound = server.bind_to_port("0.0.0.0", port);
  }
  const std::string context = "listen tcp :" + std::to_string(port);
  if (!bound) {
    if (errno != 0) return ErrnoError(context, errno);
    return Error(ErrorCode::kIo, context + ": cannot bind");
  }
  return OkStatus();
}

}  // namespace bindle::web
