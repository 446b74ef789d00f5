// The process's one view of time. Every component that decides by time (an
// expiry, a deadline, an interval, a date it records) takes a Clock through
// its constructor or options, so that tests can set and move it; given none
// (as main gives none), it reads SystemClock() through ClockOr. Kernel timers (poll and timerfd time-outs) are
// not read through it: they never compare against a time we read.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/mutex.h"

namespace bindle::base {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Calendar time: dates, token expiry, what is shown or logged. May jump.
  virtual WallTime Wall() const = 0;
  // Monotonic time: intervals and deadlines.
  virtual SteadyTime Steady() const = 0;
  // Blocks on `cv` with `mu` held until notified or until Steady() reaches
  // `deadline`. May return early; the caller checks again.
  virtual void WaitUntil(CondVar& cv, Mutex& mu, SteadyTime deadline) const REQUIRES(mu) = 0;
};

// The system's clocks. Thread-safe; lives for the whole process.
const Clock& SystemClock();

// `clock` when given, else SystemClock(): how an options struct's optional
// clock pointer is read.
inline const Clock& ClockOr(const Clock* clock) { return clock != nullptr ? *clock : SystemClock(); }

// The wall time in whole seconds since the Unix epoch.
std::int64_t UnixSeconds(const Clock& clock);

}  // namespace bindle::base
