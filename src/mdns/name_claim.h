// The host name's claim on one interface, as a state machine driven by the
// responder's thread: probing a name (three probes 250 ms apart, the first
// asking for unicast replies), then announcing it twice a second apart and
// holding it. A conflict while probing moves on to the next name
// (NextHostName); a lost tie-break probes the same name again after a
// second; a conflict while held probes the held name again. Time comes in
// as an argument, so tests step it. Not thread-safe: one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mdns/zone.h"

namespace bindle::mdns {

class NameClaim {
 public:
  using Time = std::chrono::milliseconds;  // on a monotonic clock

  // Probes `first` (a valid single label) from `start` on; `base` names the
  // sequence of names tried after a conflict. `description` gives every
  // record but the host name.
  static Result<NameClaim> New(const ServiceDescription& description, std::string base, const std::string& first,
                               Time start);

  struct Step {
    std::vector<std::vector<std::uint8_t>> send;  // to the mDNS group, in order
    std::optional<std::string> won;               // a name now held
  };

  // What is due at `now`; call it when next_due() has come.
  Step OnTimer(Time now);
  // Takes note of a received packet (queries are answered elsewhere, from
  // held()).
  void OnPacket(std::span<const std::uint8_t> packet, Time now);
  // When OnTimer is due next; nothing while the name is held and announced.
  std::optional<Time> next_due() const { return next_; }
  // The zone that answers queries: the held name's; nullptr while probing.
  const Zone* held() const { return probing_ ? nullptr : &zone_; }
  // The name being probed or held.
  const std::string& name() const { return zone_.host(); }

 private:
  NameClaim(ServiceDescription description, std::string base, Zone zone, Time start)
      : description_(std::move(description)), base_(std::move(base)), zone_(std::move(zone)), next_(start) {}
  void ProbeAgain(Time at);
  void Conflict(Time now);

  ServiceDescription description_;
  std::string base_;
  Zone zone_;  // of the name probed or held
  bool probing_ = true;
  int probes_sent_ = 0;
  int announcements_left_ = 0;
  std::optional<Time> next_;
  std::deque<Time> conflicts_;  // the recent ones, for the rate limit
};

}  // namespace bindle::mdns
