/*
 * Encodes a packet through ldns and hands back a copy that frees itself.
 */
#include "mdns/ldns_ptr.h"

#include <cstdlib>

namespace bindle::mdns {

std::vector<std::uint8_t> ToWire(const ldns_pkt* pkt) {
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt, &size) != LDNS_STATUS_OK) return {};
  std::vector<std::uint8_t> bytes(wire, wire + size);
  // ldns_pkt2wire leaves its malloc'd buffer to the caller.
  std::free(wire);
  return bytes;
}

}  // namespace bindle::mdns
