// The one way into ldns for this module, and owning handles for the ldns
// objects the responder builds and parses, so every early return frees them.
#pragma once

// ldns defines `true`, `false` and `bool` as macros unless stdbool.h came
// first, which breaks C++ code included after it.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <ldns/ldns.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace bindle::mdns {

struct LdnsDeleter {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
  void operator()(ldns_rr* rr) const { ldns_rr_free(rr); }
  void operator()(ldns_rdf* rdf) const { ldns_rdf_deep_free(rdf); }
};

using PacketPtr = std::unique_ptr<ldns_pkt, LdnsDeleter>;
using RecordPtr = std::unique_ptr<ldns_rr, LdnsDeleter>;
using NamePtr = std::unique_ptr<ldns_rdf, LdnsDeleter>;

// `pkt` in wire format; empty when ldns cannot encode it. Defined out of
// line: inlined, g++ 12 took ldns's free of its buffer for a free of memory
// not from the heap (-Wfree-nonheap-object).
std::vector<std::uint8_t> ToWire(const ldns_pkt* pkt);

}  // namespace bindle::mdns
