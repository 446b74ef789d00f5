// Service endpoints: the built-in defaults, the developer-mode overrides kept
// in the state store, and the connect link that carries the device's
// callback address. Holds no state of its own; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "state/manager.h"

namespace bindle::config {

// The port the web interface serves on the device, which the callback URL
// names.
inline constexpr int kWebPort = 5626;

// "http://<host name>.local:5626/callback": where the connect page sends the
// tokens, named as the device advertises itself by mDNS.
std::string CallbackURL();

// The connect link for `base`: path "/connect", the query's "callback" set
// to the callback URL, keys sorted, fragment kept. Cannot fail.
std::string BuildConnectURL(std::string_view base);

class Config {
 public:
  explicit Config(state::Manager& state) : state_(state) {}

  // ConnectUrl while developer mode is on and it is set, else the default.
  std::string GetBaseURL() const;
  std::string GetConnectURL() const;
  // ApiUrl while developer mode is on and it is set, else the default.
  std::string GetAPIURL() const;
  bool IsDevMode() const;
  // Stores the three values as they are; returns the store's save error.
  Status SetDevMode(bool dev_mode, std::string_view connect_url, std::string_view api_url) const;

 private:
  state::Manager& state_;  // not owned; outlives the Config
};

// The entry's constructor.
inline Config New(state::Manager& state) { return Config(state); }

}  // namespace bindle::config
