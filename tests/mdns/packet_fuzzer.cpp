// libFuzzer target for the responder's packet handling. The first input byte
// chooses the source port (mDNS or a legacy resolver's); the rest is the
// datagram, which the name claim's rules read too. Any reply must parse back.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mdns/probe.h"
#include "mdns/responder.h"

namespace {

const bindle::mdns::Zone& TestZone() {
  static const bindle::mdns::Zone* zone = [] {
    bindle::mdns::ServiceDescription d;
    d.host = "bindle-kobo";
    d.address = {192, 0, 2, 1};
    d.port = 5626;
    d.txt = "bindle-leafpost";
    auto z = bindle::mdns::Zone::New(d);
    if (!z) std::abort();
    return new bindle::mdns::Zone(std::move(*z));
  }();
  return *zone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint16_t source_port = data[0] & 1 ? 5353 : 40000;
  const std::span<const std::uint8_t> packet(data + 1, size - 1);
  (void)bindle::mdns::InspectWhileProbing(TestZone(), packet);
  (void)bindle::mdns::ConflictsWithHeld(TestZone(), packet);
  auto reply = bindle::mdns::HandlePacket(TestZone(), packet, source_port, 5353);
  if (reply) {
    ldns_pkt* parsed = nullptr;
    if (ldns_wire2pkt(&parsed, reply->message.data(), reply->message.size()) != LDNS_STATUS_OK) std::abort();
    ldns_pkt_free(parsed);
  }
  return 0;
}
