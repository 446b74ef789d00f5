// Builds mDNS queries and reads replies for the responder's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mdns/ldns_ptr.h"

namespace bindle::mdns::test_support {

struct Question {
  std::string name;
  ldns_rr_type type;
  bool unicast_response = false;  // the QU bit
  std::uint16_t klass = LDNS_RR_CLASS_IN;
};

std::vector<std::uint8_t> BuildQuery(std::uint16_t id, const std::vector<Question>& questions);

// A reply decoded for comparison: each record as "owner ttl IN TYPE rdata",
// with the cache-flush bit reported apart.
struct DecodedReply {
  std::uint16_t id = 0;
  bool qr = false, aa = false;
  std::vector<std::string> questions, answers, authority, additional;
  std::vector<bool> question_unicast, answer_flush, additional_flush;
};

// Fails the current test when `wire` does not parse.
DecodedReply Decode(const std::vector<std::uint8_t>& wire);

}  // namespace bindle::mdns::test_support
