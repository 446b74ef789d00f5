#include "mdns/mdns.h"

#include <fmt/format.h>

#include <utility>

#include "mdns/interface_responder.h"
#include "mdns/zone.h"

namespace bindle::mdns {
namespace {

ServiceDescription Describe(const MdnsOptions& options, const Ipv4& address) {
  ServiceDescription description;
  description.host = options.host_name;
  description.address = address;
  description.port = options.service_port;
  description.txt = "bindle-leafpost";
  return description;
}

}  // namespace

Result<std::unique_ptr<Advertiser>> Start(const logging::Logger& root, MdnsOptions options) {
  // The records depend on the address only through its four bytes: a name
  // that cannot be advertised fails now, not at the first address.
  if (Result<Zone> zone = Zone::New(Describe(options, Ipv4{})); !zone) {
    return Error::Wrap("mdns: create service", std::move(zone).error());
  }
  if (!options.addresses) options.addresses = SystemAddresses(options.sysfs_net);
  ASSIGN_OR_RETURN(std::unique_ptr<InterfaceEvents> events,
                   InterfaceEvents::Open(options.events, options.poll_interval));
  std::unique_ptr<Advertiser> server(new Advertiser(root, std::move(options), std::move(events)));
  server->thread_ = std::thread([s = server.get()] { s->Follow(); });
  return server;
}

Advertiser::Advertiser(const logging::Logger& root, MdnsOptions options, std::unique_ptr<InterfaceEvents> events)
    : root_(root), log_(root.Child("mdns")), options_(std::move(options)), events_(std::move(events)) {}

Advertiser::~Advertiser() { Shutdown(); }

void Advertiser::Shutdown() {
  events_->Stop();
  if (thread_.joinable()) thread_.join();
  std::unique_ptr<InterfaceResponder> listener;
  {
    MutexLock lock(mu_);
    listener = std::move(listener_);
  }
}

std::uint16_t Advertiser::port() const {
  MutexLock lock(mu_);
  return listener_ ? listener_->port() : 0;
}

std::optional<std::vector<Candidate>> Advertiser::ReadCandidates() const {
  std::vector<Candidate> candidates;
  for (const std::string& name : options_.interfaces) {
    Result<std::optional<InterfaceInfo>> seen = options_.addresses(name);
    // A failed listing says nothing about the interfaces: what is advertised stays.
    if (!seen) return std::nullopt;
    candidates.push_back({name, std::move(*seen)});
  }
  return candidates;
}

void Advertiser::Follow() {
  do {
    if (std::optional<std::vector<Candidate>> seen = ReadCandidates()) {
      Advertise(ChooseInterface(*seen, advertised_));
    }
  } while (events_->Wait());
}

void Advertiser::Advertise(const std::optional<FoundInterface>& next) {
  if (next == advertised_) return;
  // A new index means the interface was created anew, so it had no address
  // in between even if that moment was not seen; a new name, that the
  // driver came back under another one.
  const bool wifi_up =
      next && (!advertised_ || advertised_->index != next->index || advertised_->name != next->name);
  std::unique_ptr<InterfaceResponder> old;
  {
    MutexLock lock(mu_);
    old = std::move(listener_);
  }
  old.reset();  // joins its thread and closes its sockets before new ones bind the port
  advertised_ = next;
  if (next) {
    if (Status listening = Listen(*next); !listening) {
      // Sockets fail on an interface that vanished meanwhile; that is no
      // fault, and the notification of its removal is already queued.
      std::optional<std::vector<Candidate>> again = ReadCandidates();
      if (again && ChooseInterface(*again, advertised_) == advertised_) {
        root_.Error("mDNS failed", {logging::Err(listening.error())});
      }
    }
  }
  if (wifi_up && options_.on_wifi_up) options_.on_wifi_up();
}

Status Advertiser::Listen(const FoundInterface& found) {
  Result<Zone> zone = Zone::New(Describe(options_, found.address));
  if (!zone) return Error::Wrap("mdns: create service", std::move(zone).error());
  const std::string fqdn = zone->host_fqdn();
  Result<std::unique_ptr<InterfaceResponder>> listener =
      InterfaceResponder::Open(found, options_.mdns_port, std::make_unique<const Zone>(std::move(*zone)));
  if (!listener) return Error::Wrap("mdns: start server", std::move(listener).error());
  (*listener)->Start();
  {
    MutexLock lock(mu_);
    listener_ = std::move(*listener);
  }
  const Ipv4& ip = found.address;
  log_.Info("advertising hostname", {logging::String("fqdn", fqdn),
                                     logging::String("ip", fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3])),
                                     logging::String("iface", found.name)});
  return OkStatus();
}

}  // namespace bindle::mdns
