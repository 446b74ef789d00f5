/*
 * Turns the packet-info control data of a received message into an interface index and destination
 * bytes, then accepts or refuses the datagram on those two values; a message without such data
 * keeps index 0 and an empty destination, which ForResponder refuses.
 */
#include "mdns/arrival.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace bindle::mdns {
namespace {

constexpr std::array<std::uint8_t, 4> kGroupV4 = {224, 0, 0, 251};
constexpr std::array<std::uint8_t, 16> kGroupV6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

template <std::size_t N>
bool Equals(const std::vector<std::uint8_t>& bytes, const std::array<std::uint8_t, N>& want) {
  // The size test has to come first, because std::equal reads N bytes from the vector without
  // checking where it ends.
  return bytes.size() == N && std::equal(want.begin(), want.end(), bytes.begin());
}

}  // namespace

Arrival ReadArrival(msghdr& message) {
  Arrival arrival;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    // Copied out rather than cast: control data promises less alignment
    // than the structures need on ARM.
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      arrival.interface = static_cast<unsigned>(info.ipi_ifindex);
      const auto* raw = reinterpret_cast<const std::uint8_t*>(&info.ipi_addr);
      arrival.destination.assign(raw, raw + 4);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      arrival.interface = info.ipi6_ifindex;
      const auto* raw = reinterpret_cast<const std::uint8_t*>(&info.ipi6_addr);
      arrival.destination.assign(raw, raw + 16);
    }
  }
  return arrival;
}

bool ForResponder(const Arrival& arrival, unsigned index) {
  if (arrival.interface != index) return false;
  const std::vector<std::uint8_t>& to = arrival.destination;
  if (to.size() == 4) return (to[0] & 0xF0) != 0xE0 || Equals(to, kGroupV4);
  if (to.size() == 16) return to[0] != 0xFF || Equals(to, kGroupV6);
  return false;
}

}  // namespace bindle::mdns
