#include "mdns/name_claim.h"

#include <utility>

#include "mdns/probe.h"
#include "mdns/responder.h"

namespace bindle::mdns {
namespace {

using namespace std::chrono_literals;

constexpr int kProbes = 3;
constexpr NameClaim::Time kProbeInterval = 250ms;
// A lost tie-break waits this long, so that the winner's probes end and its
// answers show whether it is really there.
constexpr NameClaim::Time kDefer = 1000ms;
constexpr NameClaim::Time kAnnounceInterval = 1000ms;
// Past this many conflicts in the window, each new attempt waits the pause:
// two hosts must not flood the link fighting over names.
constexpr std::size_t kConflictLimit = 15;
constexpr NameClaim::Time kConflictWindow = 10000ms;
constexpr NameClaim::Time kConflictPause = 5000ms;

Result<Zone> ZoneFor(ServiceDescription description, const std::string& name) {
  description.host = name;
  return Zone::New(description);
}

}  // namespace

Result<NameClaim> NameClaim::New(const ServiceDescription& description, std::string base, const std::string& first,
                                 Time start) {
  ASSIGN_OR_RETURN(Zone zone, ZoneFor(description, first));
  return NameClaim(description, std::move(base), std::move(zone), start);
}

NameClaim::Step NameClaim::OnTimer(Time now) {
  Step step;
  if (!next_ || now < *next_) return step;
  if (probing_ && probes_sent_ < kProbes) {
    // Only the first probe asks for unicast replies: a host that holds the
    // name answers it at once, without waiting for its multicast turn.
    step.send.push_back(BuildProbe(zone_, probes_sent_ == 0));
    ++probes_sent_;
    next_ = now + kProbeInterval;
  } else if (probing_) {
    // No one objected within 250 ms of the last probe: the name is ours.
    probing_ = false;
    step.won = zone_.host();
    step.send.push_back(BuildAnnouncement(zone_));
    announcements_left_ = 1;
    next_ = now + kAnnounceInterval;
  } else if (announcements_left_ > 0) {
    step.send.push_back(BuildAnnouncement(zone_));
    --announcements_left_;
    next_ = std::nullopt;
  } else {
    next_ = std::nullopt;
  }
  return step;
}

void NameClaim::OnPacket(std::span<const std::uint8_t> packet, Time now) {
  if (!probing_) {
    // Someone else answers for the name we hold: both start over, and the
    // probes settle who keeps it.
    if (ConflictsWithHeld(zone_, packet)) ProbeAgain(now);
    return;
  }
  switch (InspectWhileProbing(zone_, packet)) {
    case ProbeVerdict::kNone:
      return;
    case ProbeVerdict::kDeferred:
      ProbeAgain(now + kDefer);
      return;
    case ProbeVerdict::kConflict:
      Conflict(now);
      return;
  }
}

void NameClaim::ProbeAgain(Time at) {
  probing_ = true;
  probes_sent_ = 0;
  announcements_left_ = 0;
  next_ = at;
}

void NameClaim::Conflict(Time now) {
  conflicts_.push_back(now);
  while (!conflicts_.empty() && conflicts_.front() + kConflictWindow <= now) conflicts_.pop_front();
  const std::string next_name = NextHostName(base_, zone_.host());
  Result<Zone> zone = ZoneFor(description_, next_name);
  // NextHostName keeps to one label, so this holds; should it not, the
  // same name is probed again rather than none.
  if (zone) zone_ = std::move(*zone);
  ProbeAgain(conflicts_.size() >= kConflictLimit ? now + kConflictPause : now);
}

}  // namespace bindle::mdns
