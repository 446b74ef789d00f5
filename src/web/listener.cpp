#include "web/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

namespace bindle::web {

namespace {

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
  WorkerPoolOptions workers = options.workers;
  // The body phase needs room for the largest body (the library refuses
  // more) and its chunked framing; it is the library's cap that binds.
  workers.receive_limits = {.header_bytes = options.max_header_bytes,
                            .body_bytes = 2 * CPPHTTPLIB_PAYLOAD_MAX_LENGTH + 16 * 1024,
                            .header_time = options.header_time,
                            .body_time = options.body_time,
                            .connections_per_peer = options.connections_per_peer};
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    AllowRequestBody(BodyLength(request));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger([](const httplib::Request&, const httplib::Response&) { AllowNextRequest(); });
  server.new_task_queue = [workers] { return new WorkerPool(workers); };
}

Status BindAllAddresses(httplib::Server& server, int port) {
  server.set_socket_options([](int sock) {
    int on = 1;
    int off = 0;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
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
  return OkStatus();
}

}  // namespace bindle::web
