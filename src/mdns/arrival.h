// Where a datagram reached the responder's sockets: the interface and the
// destination address, from the packet-info data the kernel attaches. The
// sockets listen on every address of the machine, so this is how a
// responder keeps to its own interface and to the mDNS group.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace bindle::mdns {

struct Arrival {
  unsigned interface = 0;                // 0 when the kernel gave no packet info
  std::vector<std::uint8_t> destination;  // 4 bytes (IPv4) or 16 (IPv6); empty when unknown
};

// Reads the IP_PKTINFO or IPV6_PKTINFO entry of a received message.
Arrival ReadArrival(msghdr& message);

// Whether the responder on interface `index` takes the datagram: it arrived
// on that interface, sent to the mDNS group of its family or to a unicast
// address (a legacy query sent to the device itself). Datagrams of other
// multicast groups reach the sockets where the kernel cannot confine them to
// the groups they joined (IP_MULTICAST_ALL refused), and are dropped here.
bool ForResponder(const Arrival& arrival, unsigned index);

}  // namespace bindle::mdns
