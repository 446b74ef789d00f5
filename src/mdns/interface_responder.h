// The responder's sockets on one interface: an IPv4 and an IPv6 socket on
// the mDNS port, members of the mDNS groups there, served by one thread that
// this object owns and stops. The thread claims the host name (NameClaim:
// probes, announcements, conflicts) and answers queries once it holds one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/result.h"
#include "mdns/interface.h"
#include "mdns/name_claim.h"

namespace bindle::mdns {

class InterfaceResponder {
 public:
  // Called on the responder's thread each time the claim wins a name.
  using OnWon = std::function<void(const std::string& name)>;

  // Opens both sockets and joins the groups on `iface`; fails only when
  // neither family can listen. `port` 0 picks a free port (tests). `clock`
  // times the claim and must outlive the responder.
  static Result<std::unique_ptr<InterfaceResponder>> Open(const FoundInterface& iface, std::uint16_t port,
                                                          NameClaim claim, OnWon on_won, const base::Clock& clock);
  ~InterfaceResponder();
  InterfaceResponder(const InterfaceResponder&) = delete;
  InterfaceResponder& operator=(const InterfaceResponder&) = delete;

  // Starts the thread: the claim's probes, then announcing and answering.
  void Start();
  // Stops the receiving thread and closes the sockets. Idempotent.
  void Stop();

  std::uint16_t port() const { return port_; }
  // Why the IPv4 socket could not listen, when only IPv6 does: most phones
  // ask over IPv4 and then find nothing.
  const std::optional<Error>& ipv4_error() const { return ipv4_error_; }

 private:
  InterfaceResponder(const FoundInterface& iface, std::uint16_t port, NameClaim claim, OnWon on_won,
                     const base::Clock& clock, int v4, int v6, int wake, std::optional<Error> ipv4_error);
  NameClaim::Time Now() const;
  void Run();
  void Receive(int fd);
  void SendToGroup(int fd, const std::vector<std::uint8_t>& message) const;

  const unsigned index_;
  const std::uint16_t port_;
  NameClaim claim_;  // the thread's own once started
  const OnWon on_won_;
  const base::Clock& clock_;
  int v4_, v6_;  // -1 when that family could not listen
  int wake_;     // eventfd that tells the thread to stop
  const std::optional<Error> ipv4_error_;
  std::thread thread_;
};

}  // namespace bindle::mdns
