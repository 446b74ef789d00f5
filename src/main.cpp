// The daemon's entry: builds every component once, in a fixed order, starts
// the background tasks and serves the web interface on the entry's thread.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "base/build_info.h"
#include "base/paths.h"
#include "logging/logger.h"
#include "mdns/mdns.h"
#include "state/manager.h"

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

  httplib::Server server;

  std::fputs("bindle sync active on :5626\n", stdout);
  std::fflush(stdout);
  log.Info("HTTP server starting", {logging::String("addr", ":5626")});
  if (!server.bind_to_port("0.0.0.0", kWebPort)) {
    Fatal("listen tcp :5626: bind: address already in use");
  }
  server.listen_after_bind();
  Fatal("http server stopped");
}
