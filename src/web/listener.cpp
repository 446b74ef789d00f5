#include "web/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

namespace bindle::web {

namespace {

// Debian's library compresses with brotli at its highest quality whenever a
// client offers "br": half a second of CPU for the home page of a large
// library here, several seconds on the reader, for any client on the network
// that asks. Only gzip is left on offer (browsers offer br over HTTPS only).
// The request is the library's own object, not a const one: it hands
// handlers a const view, and reads the header after the pre-routing handler.
void OfferOnlyGzip(const httplib::Request& request) {
  auto& headers = const_cast<httplib::Request&>(request).headers;
  auto [first, last] = headers.equal_range("Accept-Encoding");
  if (first == last) return;
  bool gzip = false;
  for (auto it = first; it != last; ++it) gzip = gzip || it->second.find("gzip") != std::string::npos;
  headers.erase(first, last);
  if (gzip) headers.emplace("Accept-Encoding", "gzip");
}

// The body's length as the headers give it: nullopt when it comes in chunks
// (and its end is the library's to find), 0 when it is not announced.
std::optional<std::size_t> BodyLength(const httplib::Request& request) {
  if (request.has_header("Transfer-Encoding")) return std::nullopt;
  if (!request.has_header("Content-Length")) return 0;
  const std::string text = request.get_header_value("Content-Length");
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

}  // namespace

void ConfigureListener(httplib::Server& server, ListenerOptions options) {
  // The library writes an answer's head and body separately: with Nagle's
  // algorithm on, the body of a small page waits for the browser's delayed
  // acknowledgement of the head, some 40 ms.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(options.keep_alive_seconds);
  server.set_keep_alive_max_count(options.keep_alive_max_requests);
  server.set_read_timeout(options.read_timeout_seconds, 0);
  server.set_write_timeout(options.write_timeout_seconds, 0);
  server.set_payload_max_length(options.max_body_bytes);
  WorkerPoolOptions workers = options.workers;
  // The body phase needs room for the largest body (the library refuses
  // more) and its chunked framing; it is the library's cap that binds.
  workers.receive_limits = {.header_bytes = options.max_header_bytes,
                            .body_bytes = 2 * options.max_body_bytes + 16 * 1024,
                            .header_time = options.header_time,
                            .body_time = options.body_time,
                            .connections_per_peer = options.connections_per_peer};
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    OfferOnlyGzip(request);
    AllowRequestBody(BodyLength(request));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger([](const httplib::Request&, const httplib::Response&) { AllowNextRequest(); });
  server.new_task_queue = [workers] { return new WorkerPool(workers); };
}

Status BindAllAddresses(httplib::Server& server, int port) {
  constexpr int kBacklog = 128;
  auto listen_fd = std::make_shared<int>(-1);
  server.set_socket_options([listen_fd](int sock) {
    int on = 1;
    int off = 0;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    *listen_fd = sock;
  });
  errno = 0;
  bool bound = server.bind_to_port("::", port);
  if (!bound && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
    errno = 0;
    bound = server.bind_to_port("0.0.0.0", port);
  }
  const std::string context = "listen tcp :" + std::to_string(port);
  if (!bound) {
    if (errno != 0) return ErrnoError(context, errno);
    return Error(ErrorCode::kIo, context + ": cannot bind");
  }
  // listen() on a listening socket only changes its backlog.
  (void)::listen(*listen_fd, kBacklog);
  return OkStatus();
}

}  // namespace bindle::web
