/*
 * Chooses each service endpoint when asked: the developer settings are read from the store on each
 * call, and a missing record means the built-in default. The connect link starts from the chosen
 * base URL and gets a callback made from the host name held now and the web port.
 */
#include "config/config.h"

#include <memory>

#include "base/build_info.h"
#include "config/url.h"

namespace bindle::config {
namespace {

constexpr std::string_view kConnectPath = "/connect";
constexpr std::string_view kCallbackKey = "callback";

// A developer URL applies only while developer mode is on and it is set.
std::string Override(bool dev_mode, const std::string& stored, const char* fallback) {
  return dev_mode && !stored.empty() ? stored : fallback;
}

}  // namespace

std::string CallbackURL(std::string_view host, int port) {
  return "http://" + std::string(host) + ".local:" + std::to_string(port) + "/callback";
}

std::string BuildConnectURL(std::string_view base, std::string_view host, int port) {
  std::optional<UrlReference> url = ParseUrlReference(base);
  if (!url) {
    // Text that is no URL stays as it is, so the developer sees what they typed.
    return std::string(base) + std::string(kConnectPath) + "?" + std::string(kCallbackKey) + "=" +
           QueryEscape(CallbackURL(host, port));
  }
  // Assigning a whole list replaces any callbacks the base already had and keeps its other
  // parameters: "x?b=2&callback=q#f" becomes "/connect?b=2&callback=http%3A%2F%2F...#f". The
  // base's own path is dropped, not extended.
  QueryValues query = ParseQuery(url->query.value_or(""));
  query[std::string(kCallbackKey)] = {CallbackURL(host, port)};
  url->path = kConnectPath;
  url->query = EncodeQuery(query);
  return FormatUrlReference(*url);
}

std::string Config::GetBaseURL() const {
  // The shared pointer keeps the record alive while its flag and URL are read; Override returns a
  // copy, so the result does not depend on it.
  std::shared_ptr<const DevConfig> dev = state_.GetDevConfig();
  if (dev == nullptr) return kDefaultBaseUrl;
  return Override(dev->dev_mode(), dev->connect_url(), kDefaultBaseUrl);
}

std::string Config::GetConnectURL() const { return BuildConnectURL(GetBaseURL(), HostName(), web_port_); }

std::string Config::HostName() const { return host_.Get(); }

bool Config::HostNameUnanswered() const { return host_.unanswered(); }

std::string Config::GetAPIURL() const {
  std::shared_ptr<const DevConfig> dev = state_.GetDevConfig();
  if (dev == nullptr) return kDefaultApiUrl;
  return Override(dev->dev_mode(), dev->api_url(), kDefaultApiUrl);
}

bool Config::IsDevMode() const {
  std::shared_ptr<const DevConfig> dev = state_.GetDevConfig();
  return dev != nullptr && dev->dev_mode();
}

Status Config::SetDevMode(bool dev_mode, std::string_view connect_url, std::string_view api_url) const {
  // A fresh record carries all three values, so an empty URL here means the default for that
  // endpoint even with developer mode on.
  auto dev = std::make_shared<DevConfig>();
  dev->set_dev_mode(dev_mode);
  dev->set_connect_url(std::string(connect_url));
  dev->set_api_url(std::string(api_url));
  return state_.SetDevConfig(std::move(dev));
}

}  // namespace bindle::config
