// The local web interface: the home page with the connect link and the
// synced books, the callback that stores the tokens, logout, the newest log
// lines and the hidden developer settings page.
//
// The Server keeps nothing between requests; everything it changes lives in
// the state store. Its handlers run on the HTTP server's worker threads,
// several at once. It must outlive the router it registers on.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "web/embedded_templates.h"
#include "logging/logger.h"
#include "state/manager.h"
#include "sync/pass_record.h"

namespace bindle::web {

struct WebOptions {
  // The folder whose "logs" file the logs page shows. Required: with none
  // the page shows no lines and logs the error.
  std::string log_dir;
  // The page templates; tests substitute broken ones.
  TemplateSource templates = EmbeddedTemplate;
  // The names under which requests may change state, besides "localhost",
  // IP addresses and the mDNS name the device holds now (Config::HostName),
  // each alone or with `port`: the built-in mDNS name on the device.
  std::vector<std::string> device_hosts = {};
  // The port the interface serves on, as request Host headers name it.
  int port = 0;
  // Asks the sync loop for a pass: kLink once new tokens are stored,
  // kSyncNow for the home page's "Sync now". Must return at once. Empty:
  // neither asks for anything.
  std::function<void(sync::PassReason)> request_pass{};
  // The sync passes' state; must return at once. Empty: no pass has run.
  std::function<sync::SyncStatus()> sync_status{};
  // True once after the state was restored from its copy (a firmware update
  // replaced the state folder), for the home page to say so once; must
  // return at once. Empty: never.
  std::function<bool()> restore_notice{};
  // The wall clock the home page measures "3 minutes ago" from; nullptr is
  // the system's clock.
  const base::Clock* clock = nullptr;
};

class Server {
 public:
  // `root` is replaced by its child "web".
  Server(std::string version, state::Manager& state, const config::Config& config,
         const logging::Logger& root, WebOptions options = {});

  // Registers "/", "/callback", "/logout", "/logs" and "/devmodeon" for every
  // method the router dispatches, "/sync" for POST and "/status" for GET,
  // sends every other path to the home page's handler (which answers 404),
  // turns the router's own error answers into plain text, and keeps any
  // exception's text away from the client.
  void RegisterRoutes(httplib::Server& router);

 private:
  void HandleIndex(const httplib::Request& request, httplib::Response& response) const;
  void HandleCallback(const httplib::Request& request, httplib::Response& response) const;
  void HandleLogout(const httplib::Request& request, httplib::Response& response) const;
  void HandleLogs(const httplib::Request& request, httplib::Response& response) const;
  void HandleDevMode(const httplib::Request& request, httplib::Response& response) const;
  void HandleSyncNow(const httplib::Request& request, httplib::Response& response) const;
  void HandleStatus(const httplib::Request& request, httplib::Response& response) const;
  sync::SyncStatus SyncState() const;
  std::int64_t UnixNow() const;
  // Answers 403 and returns true when the request's Host is not one of the
  // device's own names: it may have come from a rebound name.
  bool RefuseForeignHost(const httplib::Request& request, httplib::Response& response) const;

  const std::string version_;
  state::Manager& state_;
  const config::Config& config_;
  const logging::Logger log_;
  const WebOptions options_;
};

// The entry's constructor.
std::unique_ptr<Server> NewServer(std::string version, state::Manager& state, const config::Config& config,
                                  const logging::Logger& root, WebOptions options = {});

}  // namespace bindle::web
