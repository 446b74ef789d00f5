#include "mdns/responder.h"

#include <algorithm>
#include <cstdlib>

namespace bindle::mdns {
namespace {

constexpr std::uint16_t kTopBit = 0x8000;  // QU in a question, cache-flush in a record
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kMinQuestionBytes = 5;  // root name, type, class
constexpr std::size_t kMinRecordBytes = 11;   // root name, type, class, TTL, length

std::uint16_t ReadU16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

void AddUnique(std::vector<const ldns_rr*>& list, const ldns_rr* rr) {
  if (std::find(list.begin(), list.end(), rr) == list.end()) list.push_back(rr);
}

// Every record except the shared PTRs names data only this host holds, so
// multicast copies tell caches to flush older ones. Legacy resolvers would
// misread the bit, so their copies go without it.
enum class CacheFlush { kMark, kOmit };

void Push(ldns_pkt* pkt, ldns_pkt_section section, const ldns_rr* rr, CacheFlush flush) {
  ldns_rr* copy = ldns_rr_clone(rr);
  if (flush == CacheFlush::kMark && ldns_rr_get_type(copy) != LDNS_RR_TYPE_PTR) {
    ldns_rr_set_class(copy, static_cast<ldns_rr_class>(ldns_rr_get_class(copy) | kTopBit));
  }
  ldns_pkt_push_rr(pkt, section, copy);
}

PacketPtr NewResponse(std::uint16_t id) {
  PacketPtr pkt(ldns_pkt_new());
  ldns_pkt_set_id(pkt.get(), id);
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_set_aa(pkt.get(), true);
  return pkt;
}

}  // namespace

bool CountsFit(std::span<const std::uint8_t> packet) {
  if (packet.size() < kHeaderBytes || packet.size() > kMaxPacketBytes) return false;
  const std::size_t questions = ReadU16(packet, 4);
  const std::size_t records = std::size_t{ReadU16(packet, 6)} + ReadU16(packet, 8) + ReadU16(packet, 10);
  return questions * kMinQuestionBytes + records * kMinRecordBytes <= packet.size() - kHeaderBytes;
}

std::optional<Reply> HandlePacket(const Zone& zone, std::span<const std::uint8_t> packet,
                                  std::uint16_t source_port, std::uint16_t mdns_port) {
  if (!CountsFit(packet)) return std::nullopt;
  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, packet.data(), packet.size()) != LDNS_STATUS_OK) return std::nullopt;
  PacketPtr query(parsed);
  // Responses belong to other hosts' records; other opcodes and non-zero
  // response codes must be ignored in mDNS.
  if (ldns_pkt_qr(query.get()) || ldns_pkt_get_opcode(query.get()) != LDNS_PACKET_QUERY ||
      ldns_pkt_get_rcode(query.get()) != LDNS_RCODE_NOERROR) {
    return std::nullopt;
  }

  const bool legacy = source_port != mdns_port;
  bool unicast_requested = false;
  bool asks_owned_name = false;
  std::vector<const ldns_rr*> answers, additional;
  const ldns_rr_list* questions = ldns_pkt_question(query.get());
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(questions); ++i) {
    const ldns_rr* q = ldns_rr_list_rr(questions, i);
    const auto qclass = static_cast<std::uint16_t>(ldns_rr_get_class(q));
    const auto klass = static_cast<std::uint16_t>(qclass & ~kTopBit);
    if (klass != LDNS_RR_CLASS_IN && klass != LDNS_RR_CLASS_ANY) continue;
    const ldns_rdf* name = ldns_rr_owner(q);
    asks_owned_name = asks_owned_name || zone.OwnsName(name);
    Match m = zone.Lookup(name, ldns_rr_get_type(q));
    if (m.answers.empty()) continue;
    unicast_requested = unicast_requested || (qclass & kTopBit) != 0;
    for (const ldns_rr* rr : m.answers) AddUnique(answers, rr);
    for (const ldns_rr* rr : m.additional) AddUnique(additional, rr);
  }
  std::erase_if(additional, [&](const ldns_rr* rr) {
    return std::find(answers.begin(), answers.end(), rr) != answers.end();
  });
  // Silence leaves a multicast question to other responders; a legacy
  // resolver asking about a name that is ours deserves a quick "no such
  // data" rather than a time-out.
  if (answers.empty() && !(legacy && asks_owned_name)) return std::nullopt;

  PacketPtr response = NewResponse(legacy ? ldns_pkt_id(query.get()) : 0);
  const CacheFlush flush = legacy ? CacheFlush::kOmit : CacheFlush::kMark;
  if (legacy) {
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(questions); ++i) {
      ldns_pkt_push_rr(response.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(questions, i)));
    }
  }
  for (const ldns_rr* rr : answers) Push(response.get(), LDNS_SECTION_ANSWER, rr, flush);
  for (const ldns_rr* rr : additional) Push(response.get(), LDNS_SECTION_ADDITIONAL, rr, flush);

  Reply reply;
  reply.to = legacy || unicast_requested ? Reply::Destination::kSender : Reply::Destination::kGroup;
  reply.message = ToWire(response.get());
  if (reply.message.empty()) return std::nullopt;
  return reply;
}

std::vector<std::uint8_t> BuildAnnouncement(const Zone& zone) {
  PacketPtr response = NewResponse(0);
  for (const ldns_rr* rr : zone.AllRecords()) Push(response.get(), LDNS_SECTION_ANSWER, rr, CacheFlush::kMark);
  return ToWire(response.get());
}

}  // namespace bindle::mdns
