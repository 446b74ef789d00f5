// The mDNS/DNS-SD advertisement of the web interface: while the Wi-Fi
// interface has an IPv4 address, instance "kobo" of "_http._tcp" and the
// device's host name under local. are answered on that interface. Models
// name that interface differently, so it is chosen among candidate names
// (see ChooseInterface) and followed for the life of the process: Wi-Fi
// switched off and on re-creates it, usually with a new address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/held_name.h"
#include "base/mutex.h"
#include "base/result.h"
#include "logging/logger.h"
#include "mdns/interface.h"
#include "mdns/interface_events.h"

namespace bindle::mdns {

class InterfaceResponder;

inline constexpr std::uint16_t kMdnsPort = 5353;

struct MdnsOptions {
  // The names the Wi-Fi interface may have, in order of preference.
  std::vector<std::string> interfaces = {};
  // The kernel's network class folder in sysfs, which tells wireless
  // interfaces apart; empty: none is taken as wireless.
  std::string sysfs_net = {};
  InterfaceEvents::Source events = InterfaceEvents::Source::kNetlink;
  // For InterfaceEvents::Source::kPoll, and the fallback of kNetlink.
  std::chrono::milliseconds poll_interval{2000};
  // A single label; advertised as "<host_name>.local." unless another host
  // on the link holds that name: then "<host_name>-2", "-3", ... (probed
  // first, as every mDNS responder does before it claims a name). Required.
  std::string host_name = {};
  // Where the name won is remembered (written atomically), so that it is
  // tried first after a restart and keeps bookmarks working; empty: nowhere.
  std::string name_file = {};
  // Set to each name won; may be null. Not owned; outlives the Advertiser.
  HeldName* held_name = nullptr;
  // The web interface's port, which the SRV record names.
  std::uint16_t service_port = 0;
  // The port the responder listens and multicasts on; 0 picks a free one (tests).
  std::uint16_t mdns_port = kMdnsPort;
  // Reads the candidates; unset: the machine's, as SystemAddresses(sysfs_net).
  AddressSource addresses = {};
  // Times the name claims; nullptr is the system's clock.
  const base::Clock* clock = nullptr;
  // Called on the watching thread whenever the interface gains an IPv4
  // address after having none, or comes back as a new interface or under
  // another name: Wi-Fi is up.
  std::function<void()> on_wifi_up;
  // Called on the responder's thread when a name other than the one
  // remembered is won and remembered (name_file written).
  std::function<void()> on_name_remembered{};
};

// Follows the interface on a thread of its own until Shutdown or
// destruction. Each time the advertised address goes and another IPv4
// address is there, the sockets are opened anew on the interface as it is
// now and the records name the new address; the name held last is probed
// again there, and once a name is won an announcement goes out and
// "advertising hostname" is logged; when the interface or its last IPv4
// address goes, the sockets are closed.
class Advertiser {
 public:
  ~Advertiser();
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  // Stops following and answering and closes the sockets. Idempotent.
  void Shutdown();
  // The mDNS port the responder listens on; 0 while nothing is advertised.
  std::uint16_t port() const EXCLUDES(mu_);
  // Whether an address is advertised now (its sockets are open, the name
  // perhaps still being probed). Safe from any thread.
  bool advertising() const EXCLUDES(mu_) { return port() != 0; }
  // The host name held last (one label): the remembered or built-in one
  // until a name is won. Safe from any thread.
  std::string host_name() const { return held_->Get(); }

 private:
  friend Result<std::unique_ptr<Advertiser>> Start(const logging::Logger& root, MdnsOptions options);
  Advertiser(const logging::Logger& root, MdnsOptions options, std::unique_ptr<InterfaceEvents> events);

  // What each candidate reads now; nothing when a listing failed.
  std::optional<std::vector<Candidate>> ReadCandidates() const;
  void Follow();
  // At start: the remembered name, when name_file holds one, is held first.
  void Remembered();
  void Advertise(const std::optional<FoundInterface>& next);
  // Opens the sockets on `found` and starts answering. Fails when the name
  // cannot be answered over IPv4, also when IPv6 listens and answers.
  Status Listen(const FoundInterface& found) EXCLUDES(mu_);
  // After each change of address: `unanswered` is why mDNS cannot listen
  // over IPv4 on the interface that has an address, if it cannot. Logged
  // once until it listens again, and shown on the home page meanwhile.
  void NoteListening(bool has_address, const std::optional<Error>& unanswered);
  // On the responder's thread: `name` is won on `found`.
  void Won(const FoundInterface& found, const std::string& name);

  const logging::Logger root_;
  const logging::Logger log_;
  const MdnsOptions options_;
  std::unique_ptr<HeldName> own_name_;  // when the options give none
  HeldName* held_;
  // The name in name_file; written by one responder thread at a time.
  std::string remembered_;
  const std::unique_ptr<InterfaceEvents> events_;
  std::optional<FoundInterface> advertised_;  // the watching thread's own
  bool unanswered_logged_ = false;            // the watching thread's own
  mutable Mutex mu_;
  std::unique_ptr<InterfaceResponder> listener_ GUARDED_BY(mu_);
  std::thread thread_;
};

// Starts following the interface and returns at once; the advertisement
// begins when the interface has an IPv4 address, which may be never.
// Errors: "mdns: create service: ..." for a host name that cannot be
// advertised. A responder that cannot listen over IPv4 (the port taken, a
// socket option refused) is logged once as "mDNS failed" ("mdns: start
// server: ..."), marked on the HeldName, and tried again at the next change
// of address. Whether Wi-Fi is up does not depend on it: see HoldsIpv4.
Result<std::unique_ptr<Advertiser>> Start(const logging::Logger& root, MdnsOptions options);

}  // namespace bindle::mdns
