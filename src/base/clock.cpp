/*
 * Backs the Clock interface with the standard library's system and steady clocks, through one
 * shared object handed out by reference.
 */
#include "base/clock.h"

namespace bindle::base {
namespace {

class RealClock final : public Clock {
 public:
  WallTime Wall() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(CondVar& cv, Mutex& mu, SteadyTime deadline) const override REQUIRES(mu) {
    (void)cv.WaitUntil(mu, deadline);
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

std::int64_t UnixSeconds(const Clock& clock) {
  // duration_cast truncates toward zero, so 1.9 s after the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Wall().time_since_epoch()).count();
}

}  // namespace bindle::base
