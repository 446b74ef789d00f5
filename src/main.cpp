// The daemon's entry: builds every component once, in a fixed order, starts
// the background tasks and serves the web interface on the entry's thread.
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "base/build_info.h"
#include "base/paths.h"
#include "config/config.h"
#include "logging/logger.h"
#include "mdns/mdns.h"
#include "state/manager.h"
#include "web/listener.h"
#include "web/server.h"

namespace {

// Start-up failures bypass the logger: one dated line on standard error.
[[noreturn]] void Fatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  std::exit(1);
}

// Binds port 5626 on every local address: IPv6 and IPv4 on one dual-stack
// socket, or IPv4 alone where the kernel has no IPv6.
bool BindWebPort(httplib::Server& server, std::string& error) {
  static int listen_fd = -1;
  server.set_socket_options([](int sock) {
    int on = 1;
    int off = 0;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    listen_fd = sock;
  });
  errno = 0;
  if (server.bind_to_port("::", bindle::kWebPort)) return bindle::web::WidenListenBacklog(listen_fd), true;
  if (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL) {
    errno = 0;
    if (server.bind_to_port("0.0.0.0", bindle::kWebPort)) return bindle::web::WidenListenBacklog(listen_fd), true;
  }
  error = std::string("listen tcp :5626: ") + (errno != 0 ? std::strerror(errno) : "cannot bind");
  return false;
}

}  // namespace

int main() {
  using namespace bindle;

  auto root = logging::New();
  if (!root) Fatal("failed to initialize logger: " + root.error().Text());
  const logging::Logger& log = *root;
  log.Info("started", {logging::String("version", kVersion)});

  // The mDNS task: waits for wlan0's IPv4 address, then keeps the
  // advertisement up for the life of the process.
  std::thread([log] {
    Result<std::unique_ptr<mdns::Server>> advertiser = mdns::Start(log);
    if (!advertiser) {
      log.Error("mDNS failed", {logging::Err(advertiser.error())});
      return;
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }).detach();

  std::unique_ptr<state::Manager> store = state::NewManager();
  if (auto loaded = store->Load(); !loaded) {
    log.Warn("failed to load state", {logging::Err(loaded.error())});
  }

  const config::Config endpoints = config::New(*store);

  httplib::Server server;
  web::ConfigureListener(server);
  // No sync service yet, so no sync trigger.
  std::unique_ptr<web::Server> web_server = web::NewServer(kVersion, *store, endpoints, log, {});
  web_server->RegisterRoutes(server);

  std::fputs("bindle sync active on :5626\n", stdout);
  std::fflush(stdout);
  log.Info("HTTP server starting", {logging::String("addr", ":5626")});
  std::string bind_error;
  if (!BindWebPort(server, bind_error)) Fatal(bind_error);
  server.listen_after_bind();
  Fatal("http: server stopped serving");
}
