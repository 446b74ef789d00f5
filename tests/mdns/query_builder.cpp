/*
 * Translates between the tests' plain values and DNS wire bytes through ldns: questions become a
 * query packet, and a packet becomes text lines by section. mDNS borrows the top bit of the class
 * field, so that bit is added while building and split off while decoding.
 */
#include "query_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace bindle::mdns::test_support {
namespace {

constexpr std::uint16_t kTopBit = 0x8000;

// Works on a clone because the class is rewritten before printing: 0x8001 becomes 1, which ldns
// prints as IN. The bit taken off is handed back through `flush`, which may be null.
std::string Text(const ldns_rr* rr, bool* flush) {
  ldns_rr* copy = ldns_rr_clone(rr);
  const auto klass = static_cast<std::uint16_t>(ldns_rr_get_class(copy));
  if (flush) *flush = (klass & kTopBit) != 0;
  ldns_rr_set_class(copy, static_cast<ldns_rr_class>(klass & ~kTopBit));
  char* raw = ldns_rr2str(copy);
  std::string text(raw);
  std::free(raw);
  ldns_rr_free(copy);
  for (char& c : text) {
    if (c == '\t') c = ' ';
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.starts_with(";;")) text.erase(0, 2);  // ldns marks question entries
  return text;
}

// Entry i of `flushes` belongs to the i-th record appended to `out`. For questions the same bit
// means that a unicast reply is wanted.
void Section(const ldns_rr_list* list, std::vector<std::string>& out, std::vector<bool>* flushes) {
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
    bool flush = false;
    out.push_back(Text(ldns_rr_list_rr(list, i), &flush));
    if (flushes) flushes->push_back(flush);
  }
}

}  // namespace

std::vector<std::uint8_t> BuildQuery(std::uint16_t id, const std::vector<Question>& questions) {
  ldns_pkt* pkt = ldns_pkt_new();
  ldns_pkt_set_id(pkt, id);
  for (const Question& q : questions) {
    ldns_rr* rr = ldns_rr_new();
    // Marked as a question, the entry is written without TTL and data.
    ldns_rr_set_question(rr, true);
    ldns_rr_set_owner(rr, ldns_dname_new_frm_str(q.name.c_str()));
    ldns_rr_set_type(rr, q.type);
    // IN with a unicast reply wanted is 1 | 0x8000 = 0x8001.
    ldns_rr_set_class(rr, static_cast<ldns_rr_class>(q.klass | (q.unicast_response ? kTopBit : 0)));
    ldns_pkt_push_rr(pkt, LDNS_SECTION_QUESTION, rr);
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, pkt, &size), LDNS_STATUS_OK);
  std::vector<std::uint8_t> bytes(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(pkt);
  return bytes;
}

DecodedReply Decode(const std::vector<std::uint8_t>& wire) {
  DecodedReply out;
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) {
    // The failure does not stop the test; the caller goes on with an empty reply.
    ADD_FAILURE() << "reply does not parse";
    return out;
  }
  out.id = ldns_pkt_id(pkt);
  out.qr = ldns_pkt_qr(pkt);
  out.aa = ldns_pkt_aa(pkt);
  Section(ldns_pkt_question(pkt), out.questions, &out.question_unicast);
  Section(ldns_pkt_answer(pkt), out.answers, &out.answer_flush);
  Section(ldns_pkt_authority(pkt), out.authority, nullptr);
  Section(ldns_pkt_additional(pkt), out.additional, &out.additional_flush);
  ldns_pkt_free(pkt);
  return out;
}

}  // namespace bindle::mdns::test_support
