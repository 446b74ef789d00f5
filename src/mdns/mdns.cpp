#include "mdns/mdns.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <utility>

#include "base/atomic_file.h"
#include "base/thread_name.h"
#include "mdns/interface_responder.h"
#include "mdns/name_claim.h"
#include "mdns/zone.h"

namespace bindle::mdns {
namespace {

ServiceDescription Describe(const MdnsOptions& options, const Ipv4& address, const std::string& host) {
  ServiceDescription description;
  description.host = host;
  description.address = address;
  description.port = options.service_port;
  description.txt = "bindle-leafpost";
  return description;
}

}  // namespace

Result<std::unique_ptr<Advertiser>> Start(const logging::Logger& root, MdnsOptions options) {
  // The records depend on the address only through its four bytes: a name
  // that cannot be advertised fails now, not at the first address.
  if (Result<Zone> zone = Zone::New(Describe(options, Ipv4{}, options.host_name)); !zone) {
    return Error::Wrap("mdns: create service", std::move(zone).error());
  }
  if (!options.addresses) options.addresses = SystemAddresses(options.sysfs_net);
  ASSIGN_OR_RETURN(std::unique_ptr<InterfaceEvents> events,
                   InterfaceEvents::Open(options.events, options.poll_interval));
  std::unique_ptr<Advertiser> server(new Advertiser(root, std::move(options), std::move(events)));
  server->Remembered();
  server->thread_ = std::thread([s = server.get()] {
    NameThisThread("mdns");
    s->Follow();
  });
  return server;
}

Advertiser::Advertiser(const logging::Logger& root, MdnsOptions options, std::unique_ptr<InterfaceEvents> events)
    : root_(root),
      log_(root.Child("mdns")),
      options_(std::move(options)),
      own_name_(options_.held_name == nullptr ? std::make_unique<HeldName>(options_.host_name) : nullptr),
      held_(options_.held_name != nullptr ? options_.held_name : own_name_.get()),
      events_(std::move(events)) {
  held_->Set(options_.host_name);
}

void Advertiser::Remembered() {
  if (options_.name_file.empty()) return;
  std::ifstream in(options_.name_file);
  std::string name;
  // A name that cannot be advertised (a damaged file) is passed over.
  if (!std::getline(in, name) || !Zone::New(Describe(options_, Ipv4{}, name))) return;
  remembered_ = name;
  held_->Set(name);
}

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
  std::optional<Error> unanswered;
  if (next) {
    if (Status listening = Listen(*next); !listening) {
      // Sockets fail on an interface that vanished meanwhile; that is no
      // fault, and the notification of its removal is already queued.
      std::optional<std::vector<Candidate>> again = ReadCandidates();
      if (again && ChooseInterface(*again, advertised_) == advertised_) unanswered = std::move(listening).error();
    }
  }
  NoteListening(next.has_value(), unanswered);
  if (wifi_up && options_.on_wifi_up) options_.on_wifi_up();
}

void Advertiser::NoteListening(bool has_address, const std::optional<Error>& unanswered) {
  held_->SetUnanswered(unanswered.has_value());
  if (unanswered) {
    // Once: each change of address tries again, and would say the same.
    if (!unanswered_logged_) root_.Error("mDNS failed", {logging::Err(*unanswered)});
    unanswered_logged_ = true;
  } else if (has_address) {
    unanswered_logged_ = false;
  }
}

Status Advertiser::Listen(const FoundInterface& found) {
  // Probing starts after a random delay of up to 250 ms, so that devices
  // that gain their addresses together do not probe in step.
  const base::Clock& clock = base::ClockOr(options_.clock);
  const auto now = clock.Steady().time_since_epoch();
  const auto start = std::chrono::duration_cast<NameClaim::Time>(now) +
                     NameClaim::Time(std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 251);
  Result<NameClaim> claim =
      NameClaim::New(Describe(options_, found.address, options_.host_name), options_.host_name, held_->Get(), start);
  if (!claim) return Error::Wrap("mdns: create service", std::move(claim).error());
  Result<std::unique_ptr<InterfaceResponder>> listener = InterfaceResponder::Open(
      found, options_.mdns_port, std::move(*claim), [this, found](const std::string& name) { Won(found, name); }, clock);
  if (!listener) return Error::Wrap("mdns: start server", std::move(listener).error());
  std::optional<Error> ipv4_error = (*listener)->ipv4_error();
  (*listener)->Start();
  {
    MutexLock lock(mu_);
    listener_ = std::move(*listener);
  }
  if (ipv4_error) return Error::Wrap("mdns: start server", std::move(*ipv4_error));
  return OkStatus();
}

void Advertiser::Won(const FoundInterface& found, const std::string& name) {
  held_->Set(name);
  if (!options_.name_file.empty() && name != remembered_) {
    if (Status written = WriteFileAtomically(options_.name_file, name + "\n", FileAccess::kShared);
        written) {
      remembered_ = name;
      if (options_.on_name_remembered) options_.on_name_remembered();
    } else {
      log_.Warn("remember host name failed", {logging::Err(written.error())});
    }
  }
  const Ipv4& ip = found.address;
  log_.Info("advertising hostname", {logging::String("fqdn", name + ".local."),
                                     logging::String("ip", fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3])),
                                     logging::String("iface", found.name)});
}

}  // namespace bindle::mdns
