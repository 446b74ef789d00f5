/*
 * Builds the DNS records for one advertised service and picks those that answer a question. New
 * checks the description, parses four names, then makes five records from copies of those names,
 * so a bad name ends it before any record exists. Lookup compares the asked name with the four
 * names in turn and returns borrowed pointers to the records, valid only while the zone holds
 * them.
 */
#include "mdns/zone.h"

#include <arpa/inet.h>

#include <utility>

namespace bindle::mdns {
namespace {

constexpr char kDomain[] = "local.";
constexpr char kEnumerationName[] = "_services._dns-sd._udp.local.";

Error Invalid(std::string message) { return Error(ErrorCode::kInvalidArgument, std::move(message)); }

// One DNS label as written in a name: 1 to 63 bytes, and no byte that the
// presentation format would read as a separator or an escape.
bool IsPlainLabel(const std::string& label) {
  if (label.empty() || label.size() > 63) return false;
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 names, pass the test against space;
  // as signed chars they would be negative and refused.
  for (unsigned char c : label) {
    if (c <= ' ' || c == '.' || c == '\\' || c == '"' || c == ';' || c == '(' || c == ')') return false;
  }
  return true;
}

Result<NamePtr> ParseName(const std::string& text) {
  NamePtr name(ldns_dname_new_frm_str(text.c_str()));
  if (!name) return Invalid("invalid name \"" + text + "\"");
  return name;
}

// Each record frees the rdata it holds, so a name used in several places must be copied for each.
NamePtr CloneName(const NamePtr& name) { return NamePtr(ldns_rdf_clone(name.get())); }

// A record owned by `owner` with class IN and the advertised TTL; `rdata`
// fields are handed over to the record.
RecordPtr NewRecord(ldns_rr_type type, const NamePtr& owner, std::initializer_list<ldns_rdf*> rdata) {
  RecordPtr rr(ldns_rr_new());
  ldns_rr_set_type(rr.get(), type);
  ldns_rr_set_owner(rr.get(), ldns_rdf_clone(owner.get()));
  ldns_rr_set_class(rr.get(), LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr.get(), kRecordTtl);
  for (ldns_rdf* field : rdata) ldns_rr_push_rdf(rr.get(), field);
  return rr;
}

bool SameName(const ldns_rdf* a, const NamePtr& b) { return ldns_dname_compare(a, b.get()) == 0; }

}  // namespace

Result<Zone> Zone::New(const ServiceDescription& d) {
  if (!IsPlainLabel(d.host)) {
    return Invalid("host name \"" + d.host + "\" is not a single label of 1 to 63 bytes");
  }
  if (!IsPlainLabel(d.instance)) return Invalid("invalid instance name \"" + d.instance + "\"");
  if (d.txt.empty() || d.txt.size() > 255) return Invalid("TXT string must hold 1 to 255 bytes");

  Zone zone;
  zone.host_ = d.host;
  zone.host_fqdn_ = d.host + "." + kDomain;
  ASSIGN_OR_RETURN(zone.enumeration_name_, ParseName(kEnumerationName));
  ASSIGN_OR_RETURN(zone.service_name_, ParseName(d.service_type + "." + kDomain));
  ASSIGN_OR_RETURN(zone.instance_name_, ParseName(d.instance + "." + d.service_type + "." + kDomain));
  ASSIGN_OR_RETURN(zone.host_name_, ParseName(zone.host_fqdn_));

  zone.enumeration_ptr_ = NewRecord(LDNS_RR_TYPE_PTR, zone.enumeration_name_,
                                    {CloneName(zone.service_name_).release()});
  zone.service_ptr_ = NewRecord(LDNS_RR_TYPE_PTR, zone.service_name_, {CloneName(zone.instance_name_).release()});
  // Fields are pushed in SRV wire order: priority, weight, port, target. The target is the host
  // name, which is how a client gets from the instance to the A record.
  zone.srv_ = NewRecord(LDNS_RR_TYPE_SRV, zone.instance_name_,
                        {ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 10),  // priority
                         ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 1),   // weight
                         ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, d.port),
                         CloneName(zone.host_name_).release()});
  // A TXT string is preceded on the wire by its length in one byte: "a=1" becomes 3, 'a', '=',
  // '1'. The 255-byte limit checked above keeps the cast from wrapping.
  std::string txt_wire(1, static_cast<char>(d.txt.size()));
  txt_wire += d.txt;
  zone.txt_ = NewRecord(LDNS_RR_TYPE_TXT, zone.instance_name_,
                        {ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, txt_wire.size(), txt_wire.data())});
  zone.a_ = NewRecord(LDNS_RR_TYPE_A, zone.host_name_,
                      {ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, d.address.size(), d.address.data())});
  return zone;
}

Match Zone::Lookup(const ldns_rdf* name, ldns_rr_type type) const {
  const bool any = type == LDNS_RR_TYPE_ANY;
  Match m;
  if (SameName(name, enumeration_name_)) {
    if (any || type == LDNS_RR_TYPE_PTR) m.answers = {enumeration_ptr_.get()};
  } else if (SameName(name, service_name_)) {
    if (any || type == LDNS_RR_TYPE_PTR) {
      m.answers = {service_ptr_.get()};
      // The rest of what a client needs to connect goes along, sparing it separate SRV, A and TXT
      // queries.
      m.additional = {srv_.get(), a_.get(), txt_.get()};
    }
  } else if (SameName(name, instance_name_)) {
    if (any) {
      m.answers = {srv_.get(), a_.get(), txt_.get()};
    } else if (type == LDNS_RR_TYPE_SRV) {
      m.answers = {srv_.get()};
      m.additional = {a_.get()};
    } else if (type == LDNS_RR_TYPE_TXT) {
      m.answers = {txt_.get()};
    } else if (type == LDNS_RR_TYPE_A) {
      m.answers = {a_.get()};
    }
  } else if (SameName(name, host_name_)) {
    if (any || type == LDNS_RR_TYPE_A) m.answers = {a_.get()};
  }
  return m;
}

// The enumeration and service names are left out because other responders on the link can hold PTR
// records under them too.
bool Zone::OwnsName(const ldns_rdf* name) const {
  return SameName(name, instance_name_) || SameName(name, host_name_);
}

std::vector<const ldns_rr*> Zone::AllRecords() const {
  return {service_ptr_.get(), srv_.get(), txt_.get(), a_.get()};
}

}  // namespace bindle::mdns
