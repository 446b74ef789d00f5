// Claiming the host name on the link the way mDNS responders do (RFC 6762
// sections 8 and 9): the probe query, and what a received packet says about
// a name being probed or held. Pure functions of their inputs, like the
// responder's packet handling.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mdns/zone.h"

namespace bindle::mdns {

// A probe for the zone's host name: one question of type ANY for it (with
// the unicast-response bit when `unicast_response`), and the A record the
// zone proposes in the authority section.
std::vector<std::uint8_t> BuildProbe(const Zone& zone, bool unicast_response);

enum class ProbeVerdict {
  kNone,      // nothing against the name (our own probe, looped back, among such)
  kConflict,  // another host answers for the name: choose another one
  kDeferred,  // another host probes for it at the same time and wins the
              // tie-break: probe again after a second
};

// What `packet` says while the zone's host name is being probed: a response
// with a record of that name other than ours is a conflict; a probe of
// another host for it is a tie, broken by comparing the two hosts'
// authority records for the name (class, then type, then rdata as unsigned
// bytes, each host's records sorted; the later set wins, a longer set beats
// its own prefix, equal sets are our own probe).
ProbeVerdict InspectWhileProbing(const Zone& zone, std::span<const std::uint8_t> packet);

// True when `packet` is a response that gives the zone's host name a record
// the zone does not hold: another host claims the name we hold.
bool ConflictsWithHeld(const Zone& zone, std::span<const std::uint8_t> packet);

// The name to probe after `current` was lost: "<base>-2" after the base,
// then "-3", and so on, with the base shortened where the result would
// pass the 63 bytes of a label.
std::string NextHostName(const std::string& base, const std::string& current);

}  // namespace bindle::mdns
