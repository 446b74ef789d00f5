// The HTTP library's implementation: Debian's cpp-httplib source, split into
// header and implementation as Debian's build splits it, compiled into the
// web library with our flags and with the settings of src/web/CMakeLists.txt
// (no TLS, no compression, the server's limits). Its socket reads, and only
// its, go through the receive budget; the rest of the process calls the C
// library's recv(2).
#include <httplib.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "web/budgeted_server.h"
#include "web/receive_budget.h"

// Both changes below, the recv renamed for the library's socket reads and
// BudgetedServer::process_and_close_socket copying the library's own
// connection loop, were checked against this version of the library alone.
// Another version must be checked again before it is built:
// third_party/cpp-httplib/README.md lists what to look at.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "cpp-httplib changed version: go through the upgrade checklist in "
              "third_party/cpp-httplib/README.md, then update the version here");

// Defined once the system headers (through httplib.h) have declared recv, so
// that only the library's own calls below are renamed.
#define recv ::bindle::web::BudgetedReceive
#include <httplib.cc>
#undef recv

// The budgeted server's connection loop lives here because it runs the
// library's own keep-alive loop, which only its implementation declares.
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

void BudgetedServer::SetReceiveLimits(ReceiveLimits limits, const base::Clock& clock) {
  limits_ = limits;
  clock_ = &clock;
}

bool BudgetedServer::process_and_close_socket(socket_t sock) {
  ReceiveBudget budget(limits_, *clock_);
  const bool ok = httplib::detail::process_server_socket(
      svr_sock_, sock, keep_alive_max_count_, keep_alive_timeout_sec_, read_timeout_sec_, read_timeout_usec_,
      write_timeout_sec_, write_timeout_usec_,
      [&](httplib::Stream& stream, bool close_connection, bool& connection_closed) {
        budget.AllowNextRequest();
        // Called once the request line and headers are parsed, before the
        // body is read.
        return process_request(stream, close_connection, connection_closed, [&budget](httplib::Request& request) {
          budget.AllowRequestBody(BodyLength(request));
        });
      });
  httplib::detail::shutdown_socket(sock);
  httplib::detail::close_socket(sock);
  return ok;
}

}  // namespace bindle::web
