// The responder's sockets on one interface: an IPv4 and an IPv6 socket on
// the mDNS port, members of the mDNS groups there, answered by one receiving
// thread that this object owns and stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/result.h"
#include "mdns/interface.h"
#include "mdns/zone.h"

namespace bindle::mdns {

class InterfaceResponder {
 public:
  // Opens both sockets and joins the groups on `iface`; fails only when
  // neither family can listen. `port` 0 picks a free port (tests).
  static Result<std::unique_ptr<InterfaceResponder>> Open(const FoundInterface& iface, std::uint16_t port,
                                                std::unique_ptr<const Zone> zone);
  ~InterfaceResponder();
  InterfaceResponder(const InterfaceResponder&) = delete;
  InterfaceResponder& operator=(const InterfaceResponder&) = delete;

  // Sends the announcement and starts answering on the receiving thread.
  void Start();
  // Stops the receiving thread and closes the sockets. Idempotent.
  void Stop();

  std::uint16_t port() const { return port_; }

 private:
  InterfaceResponder(const FoundInterface& iface, std::uint16_t port, std::unique_ptr<const Zone> zone, int v4, int v6,
           int wake);
  void Run();
  void Receive(int fd);
  void SendToGroup(int fd, const std::vector<std::uint8_t>& message) const;

  const unsigned index_;
  const std::uint16_t port_;
  const std::unique_ptr<const Zone> zone_;
  int v4_, v6_;  // -1 when that family could not listen
  int wake_;     // eventfd that tells the thread to stop
  std::thread thread_;
};

}  // namespace bindle::mdns
