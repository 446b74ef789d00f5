// Service endpoints: the built-in defaults, the developer-mode overrides kept
// in the state store, and the connect link that carries the device's
// callback address, named by the mDNS host name the device holds now.
// Holds no state of its own; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/held_name.h"
#include "base/result.h"
#include "state/manager.h"

namespace bindle::config {

// "http://<host>.local:<port>/callback": where the connect page sends the
// tokens, named as the device advertises itself by mDNS (`host` is one
// label: the built-in name unless another device holds it) and on the web
// interface's port.
std::string CallbackURL(std::string_view host, int port);

// The connect link for `base`: path "/connect", the query's "callback" set
// to the callback URL for `host` and `port`, keys sorted, fragment kept.
// Cannot fail.
std::string BuildConnectURL(std::string_view base, std::string_view host, int port);

class Config {
 public:
  // `host` (not owned) is the mDNS host name held now; it must outlive the
  // Config. `web_port` is the port the web interface serves on.
  Config(state::Manager& state, const HeldName& host, int web_port)
      : state_(state), host_(host), web_port_(web_port) {}

  // ConnectUrl while developer mode is on and it is set, else the default.
  std::string GetBaseURL() const;
  std::string GetConnectURL() const;
  // ApiUrl while developer mode is on and it is set, else the default.
  std::string GetAPIURL() const;
  bool IsDevMode() const;
  // Stores the three values as they are; returns the store's save error.
  Status SetDevMode(bool dev_mode, std::string_view connect_url, std::string_view api_url) const;
  // The device's mDNS host name now, one label without ".local".
  std::string HostName() const;
  // Whether that name goes unanswered: mDNS cannot listen on the Wi-Fi.
  bool HostNameUnanswered() const;

 private:
  state::Manager& state_;  // not owned; outlives the Config
  const HeldName& host_;   // not owned; outlives the Config
  const int web_port_;
};

// The entry's constructor.
inline Config New(state::Manager& state, const HeldName& host, int web_port) {
  return Config(state, host, web_port);
}

}  // namespace bindle::config
