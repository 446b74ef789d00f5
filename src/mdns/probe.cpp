#include "mdns/probe.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "mdns/responder.h"

namespace bindle::mdns {
namespace {

constexpr std::uint16_t kTopBit = 0x8000;  // QU in a question, cache-flush in a record
constexpr std::size_t kMaxLabel = 63;

std::optional<PacketPtr> Parse(std::span<const std::uint8_t> packet) {
  if (!CountsFit(packet)) return std::nullopt;
  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, packet.data(), packet.size()) != LDNS_STATUS_OK) return std::nullopt;
  PacketPtr pkt(parsed);
  if (ldns_pkt_get_opcode(pkt.get()) != LDNS_PACKET_QUERY || ldns_pkt_get_rcode(pkt.get()) != LDNS_RCODE_NOERROR) {
    return std::nullopt;
  }
  return pkt;
}

// A record as the tie-break compares it: class without the cache-flush bit,
// type, then the rdata's wire bytes (names in it uncompressed).
struct Key {
  std::uint16_t klass = 0;
  std::uint16_t type = 0;
  std::vector<std::uint8_t> rdata;

  auto operator<=>(const Key&) const = default;
};

Key KeyOf(const ldns_rr* rr) {
  Key key{.klass = static_cast<std::uint16_t>(ldns_rr_get_class(rr) & ~kTopBit),
          .type = static_cast<std::uint16_t>(ldns_rr_get_type(rr)),
          .rdata = {}};
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* field = ldns_rr_rdf(rr, i);
    const std::uint8_t* data = ldns_rdf_data(field);
    key.rdata.insert(key.rdata.end(), data, data + ldns_rdf_size(field));
  }
  return key;
}

bool Named(const ldns_rr* rr, const ldns_rdf* name) { return ldns_dname_compare(ldns_rr_owner(rr), name) == 0; }

// The records of `section` owned by `name`, as comparison keys.
std::vector<Key> KeysNamed(const ldns_rr_list* section, const ldns_rdf* name) {
  std::vector<Key> keys;
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(section); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(section, i);
    if (Named(rr, name)) keys.push_back(KeyOf(rr));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A response's answers and additional records naming the host that the
// zone does not hold (its A record, whatever the TTL or cache-flush bit).
bool ForeignRecordFor(const Zone& zone, const ldns_pkt* response) {
  const Key ours = KeyOf(zone.address_record());
  for (const ldns_rr_list* section : {ldns_pkt_answer(response), ldns_pkt_additional(response)}) {
    for (const Key& key : KeysNamed(section, zone.host_name())) {
      if (key != ours) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::uint8_t> BuildProbe(const Zone& zone, bool unicast_response) {
  PacketPtr probe(ldns_pkt_new());
  ldns_rr* question = ldns_rr_new();
  ldns_rr_set_question(question, true);
  ldns_rr_set_owner(question, ldns_rdf_clone(zone.host_name()));
  ldns_rr_set_type(question, LDNS_RR_TYPE_ANY);
  ldns_rr_set_class(question, static_cast<ldns_rr_class>(LDNS_RR_CLASS_IN | (unicast_response ? kTopBit : 0)));
  ldns_pkt_push_rr(probe.get(), LDNS_SECTION_QUESTION, question);
  ldns_pkt_push_rr(probe.get(), LDNS_SECTION_AUTHORITY, ldns_rr_clone(zone.address_record()));
  return ToWire(probe.get());
}

ProbeVerdict InspectWhileProbing(const Zone& zone, std::span<const std::uint8_t> packet) {
  std::optional<PacketPtr> pkt = Parse(packet);
  if (!pkt) return ProbeVerdict::kNone;
  if (ldns_pkt_qr(pkt->get())) {
    return ForeignRecordFor(zone, pkt->get()) ? ProbeVerdict::kConflict : ProbeVerdict::kNone;
  }
  const std::vector<Key> theirs = KeysNamed(ldns_pkt_authority(pkt->get()), zone.host_name());
  if (theirs.empty()) return ProbeVerdict::kNone;  // an ordinary query
  const std::vector<Key> ours = {KeyOf(zone.address_record())};
  // Lexicographic order over the sorted sets: the first differing record
  // decides, and a set that runs out first loses.
  return std::lexicographical_compare(ours.begin(), ours.end(), theirs.begin(), theirs.end())
             ? ProbeVerdict::kDeferred
             : ProbeVerdict::kNone;
}

bool ConflictsWithHeld(const Zone& zone, std::span<const std::uint8_t> packet) {
  std::optional<PacketPtr> pkt = Parse(packet);
  return pkt && ldns_pkt_qr(pkt->get()) && ForeignRecordFor(zone, pkt->get());
}

std::string NextHostName(const std::string& base, const std::string& current) {
  // "<prefix>-<n>" with <prefix> a start of the base (shortened or whole)
  // counts on from n; any other name starts the count at 2.
  unsigned n = 2;
  const std::size_t dash = current.rfind('-');
  if (dash != std::string::npos && dash <= base.size() && current.compare(0, dash, base, 0, dash) == 0) {
    const std::string digits = current.substr(dash + 1);
    if (!digits.empty() && digits.size() < 9 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      n = static_cast<unsigned>(std::stoul(digits)) + 1;
    }
  }
  const std::string suffix = "-" + std::to_string(n);
  return base.substr(0, std::min(base.size(), kMaxLabel - suffix.size())) + suffix;
}

}  // namespace bindle::mdns
