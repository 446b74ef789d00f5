#include "mdns/mdns.h"

#include <fmt/format.h>

#include <utility>

#include "mdns/listener.h"
#include "mdns/zone.h"

namespace bindle::mdns {

Server::Server(std::unique_ptr<Listener> server) : server_(std::move(server)) {}

Server::~Server() { Shutdown(); }

void Server::Shutdown() {
  if (server_) server_->Stop();
}

std::uint16_t Server::port() const { return server_ ? server_->port() : 0; }

Result<std::unique_ptr<Server>> Start(const logging::Logger& root, MdnsOptions options) {
  const logging::Logger log = root.Child("mdns");
  const FoundInterface found =
      waitForInterface(options.interface, options.addresses, options.poll_interval, options.sleep);

  ServiceDescription description;
  description.host = options.host_name;
  description.address = found.address;
  description.port = options.service_port;
  description.txt = "bindle-leafpost";
  Result<Zone> zone = Zone::New(description);
  if (!zone) return Error::Wrap("mdns: create service", std::move(zone).error());
  const std::string fqdn = zone->host_fqdn();

  Result<std::unique_ptr<Listener>> listener =
      Listener::Open(found, options.mdns_port, std::make_unique<const Zone>(std::move(*zone)));
  if (!listener) return Error::Wrap("mdns: start server", std::move(listener).error());
  (*listener)->Start();

  const Ipv4& ip = found.address;
  log.Info("advertising hostname", {logging::String("fqdn", fqdn),
                                    logging::String("ip", fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3])),
                                    logging::String("iface", found.name)});
  return std::make_unique<Server>(std::move(*listener));
}

}  // namespace bindle::mdns
