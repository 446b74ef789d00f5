// A router with the web server's routes on a free loopback port, over a
// state store and a log folder in a temporary directory; shared by the web
// tests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "config/config.h"
#include "logging/logger.h"
#include "state/manager.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/manual_clock.h"
#include "web/listener.h"
#include "web/server.h"

namespace bindle::web {

namespace fs = std::filesystem;

// The device's host name and port as the web tests give them: the callback
// URL names them; the router itself serves on a free port.
inline constexpr char kDeviceHost[] = "bindle-kobo";
inline constexpr int kDevicePort = 5626;

// A router with the web server's routes, serving on a free loopback port.
class Harness {
 public:
  // `host`, when given, is the mDNS name held (not owned; outlives this);
  // else kDeviceHost is.
  explicit Harness(const fs::path& state_dir, WebOptions options = {}, const HeldName* host = nullptr)
      : store_(state_dir.empty() ? dir_.path() : state_dir.string()),
        config_(store_, host != nullptr ? *host : own_host_, kDevicePort),
        log_(*logging::New({.dir = dir_.path(), .stderr_fd = -1})) {
    if (options.log_dir.empty()) options.log_dir = dir_.path();
    if (options.device_hosts.empty()) options.device_hosts = {std::string(kDeviceHost) + ".local"};
    ConfigureListener(router_);
    port_ = router_.bind_to_any_port("127.0.0.1");
    options.port = port_;
    if (!options.request_pass) {
      options.request_pass = [this](sync::PassReason reason) {
        if (reason == sync::PassReason::kLink) Trigger();
        if (reason == sync::PassReason::kSyncNow) ++sync_nows_;
      };
    }
    if (!options.sync_status) options.sync_status = [this] { return SyncState(); };
    if (options.clock == nullptr) options.clock = &clock;
    web_ = std::make_unique<Server>("abc1234", store_, config_, log_, std::move(options));
    web_->RegisterRoutes(router_);
    thread_ = std::thread([this] { router_.listen_after_bind(); });
    while (!router_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Harness() {
    router_.stop();
    thread_.join();
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    client.set_url_encode(false);  // send targets exactly as written
    return client;
  }
  state::Manager& store() { return store_; }
  const config::Config& config() const { return config_; }
  fs::path dir() const { return dir_.path(); }
  int triggers() const { return triggers_.load(); }
  int sync_nows() const { return sync_nows_.load(); }
  // What the sync loop reports from now on.
  void SetSyncStatus(sync::SyncStatus status) {
    MutexLock lock(mu_);
    status_ = std::move(status);
  }
  // The pages' wall clock; the listener keeps the system's, so that moving
  // this one never times a request out.
  support::ManualClock clock{std::int64_t{1'720'000'000}};
  std::int64_t Now() const { return base::UnixSeconds(clock); }
  int port() const { return port_; }
  std::string LogFile() const { return support::ReadFile(dir_ / "logs"); }
  // Set while the server runs; atomic so the handler thread sees it.
  std::atomic<bool> throw_on_trigger{false};

 private:
  void Trigger() {
    ++triggers_;
    if (throw_on_trigger) throw std::runtime_error("secret-detail");
  }

  sync::SyncStatus SyncState() {
    MutexLock lock(mu_);
    return status_;
  }

  support::TempDir dir_;
  state::Manager store_;
  HeldName own_host_{kDeviceHost};
  config::Config config_;
  logging::Logger log_;
  std::unique_ptr<Server> web_;
  BudgetedServer router_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> triggers_{0};
  std::atomic<int> sync_nows_{0};
  Mutex mu_;
  sync::SyncStatus status_ GUARDED_BY(mu_);
};

inline void AddBook(state::Manager& store, const std::string& id, const std::string& title,
                    std::vector<std::string> authors, std::int32_t count, std::int64_t ts) {
  state::BookState book;
  book.set_title(title);
  for (auto& a : authors) book.add_authors(a);
  book.set_highlight_count(count);
  book.set_last_highlight_ts(ts);
  ASSERT_TRUE(store.SetBookState(id, book));
}

}  // namespace bindle::web
