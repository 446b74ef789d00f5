// Service endpoints: the built-in defaults, the developer-mode overrides kept
// in the state store, and the connect link that carries the device's
// callback address, named by the mDNS host name the device holds now.
// Holds no state of its own; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/build_info.h"
#include "base/held_name.h"
#include "base/result.h"
#include "state/manager.h"

namespace bindle::config {

// The port the web interface serves on the device, which the callback URL
// names.
inline constexpr int kWebPort = 5626;

// "http://<host>.local:5626/callback": where the connect page sends the
// tokens, named as the device advertises itself by mDNS (`host` is one
// label: the built-in name unless another device holds it).
std::string CallbackURL(std::string_view host = kHostName);

// The connect link for `base`: path "/connect", the query's "callback" set
// to the callback URL for `host`, keys sorted, fragment kept. Cannot fail.
std::string BuildConnectURL(std::string_view base, std::string_view host = kHostName);

class Config {
 public:
  // `host` (not owned, may be null: the built-in name) is the mDNS host
  // name held now; it must outlive the Config.
  explicit Config(state::Manager& state, const HeldName* host = nullptr) : state_(state), host_(host) {}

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

 private:
  state::Manager& state_;  // not owned; outlives the Config
  const HeldName* host_;   // not owned; null: the built-in name
};

// The entry's constructor.
inline Config New(state::Manager& state, const HeldName* host = nullptr) { return Config(state, host); }

}  // namespace bindle::config
