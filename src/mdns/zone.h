// The DNS-SD records of the one service instance the responder advertises,
// and which of them answer a question. Built once; read-only afterwards, so
// safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "mdns/ldns_ptr.h"

namespace bindle::mdns {

inline constexpr std::uint32_t kRecordTtl = 120;

struct ServiceDescription {
  std::string instance = "kobo";
  std::string service_type = "_http._tcp";
  // A single label; the records name it "<host>.local.".
  std::string host;
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
  std::string txt;
};

// Records chosen for one question, in the order they go on the wire.
struct Match {
  std::vector<const ldns_rr*> answers;
  std::vector<const ldns_rr*> additional;
};

class Zone {
 public:
  // Fails with kInvalidArgument when a name or the TXT string cannot be
  // encoded (empty, too long, or a host name of more than one label).
  static Result<Zone> New(const ServiceDescription& description);

  // The records that answer `name` (any letter case) of `type`. Empty when
  // the name is not ours or holds no record of that type.
  Match Lookup(const ldns_rdf* name, ldns_rr_type type) const;
  // True for the names whose every record we hold: the instance and the host.
  bool OwnsName(const ldns_rdf* name) const;
  // Everything we advertise, for the announcement at start.
  std::vector<const ldns_rr*> AllRecords() const;

  // "<host>.local.", with the final dot.
  const std::string& host_fqdn() const { return host_fqdn_; }
  // The host name as one label, and as a name for comparisons.
  const std::string& host() const { return host_; }
  const ldns_rdf* host_name() const { return host_name_.get(); }
  // The host's one address record, which a probe proposes.
  const ldns_rr* address_record() const { return a_.get(); }

 private:
  Zone() = default;

  std::string host_, host_fqdn_;
  NamePtr enumeration_name_, service_name_, instance_name_, host_name_;
  RecordPtr enumeration_ptr_, service_ptr_, srv_, txt_, a_;
};

}  // namespace bindle::mdns
