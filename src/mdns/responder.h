// The responder's packet handling: one received datagram in, at most one
// reply out. Pure functions of their inputs, so they run the same under a
// fuzzer, in unit tests and on the sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mdns/zone.h"

namespace bindle::mdns {

// Larger datagrams are dropped unread: no mDNS message needs more.
inline constexpr std::size_t kMaxPacketBytes = 9000;

struct Reply {
  enum class Destination {
    kGroup,   // the mDNS multicast group of the family the query came in on
    kSender,  // the query's source address and port
  };
  Destination to = Destination::kGroup;
  std::vector<std::uint8_t> message;
};

// False for datagrams outside the sizes mDNS uses and for headers whose
// counts cannot fit in the datagram: such are dropped before the parser
// allocates for them.
bool CountsFit(std::span<const std::uint8_t> packet);

// Answers a query received from `source_port`. A query from a port other
// than `mdns_port` is a legacy unicast query: its reply goes back to the
// sender with the query's id and questions. A question with the
// unicast-response bit set also gets its reply directly. Returns nothing for
// malformed packets, responses, and queries we hold no answer for.
std::optional<Reply> HandlePacket(const Zone& zone, std::span<const std::uint8_t> packet,
                                  std::uint16_t source_port, std::uint16_t mdns_port);

// The unsolicited response that announces every record once at start.
std::vector<std::uint8_t> BuildAnnouncement(const Zone& zone);

}  // namespace bindle::mdns
