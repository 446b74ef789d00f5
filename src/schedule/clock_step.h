// A wall clock that restarted in the past (a fully drained battery) makes
// every certificate look "not yet valid" until the reading software sets the
// time over Wi-Fi, possibly after the pass that Wi-Fi coming up asked for.
// These tell that case apart before a pass sends anything, and wait for the
// clock to be set so that the pass can be tried again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/result.h"

namespace bindle::schedule {

// How far before the build date a clock may be and still be believed:
// clocks drift, build dates do not.
inline constexpr std::int64_t kClockSlackSeconds = 24 * 60 * 60;

// True when `now` (Unix seconds) is so far before `built` that the clock
// cannot be right.
bool ClockBeforeBuild(std::int64_t now, std::int64_t built);

// "2026-12-17T15:41:37Z", for the log.
std::string UtcText(std::int64_t unix_seconds);

// Calls back on a thread of its own once the wall clock is set (stepped),
// or once `longest` has passed, whichever comes first; one wait at a time.
// Kernels that cannot report a step (before 3.0) still end the wait when
// the clock is set past its end. Arm may be called from any one thread;
// the callback must not destroy this object.
class ClockStepWait {
 public:
  ClockStepWait(std::chrono::milliseconds longest, std::function<void()> on_wake);
  // Ends a wait under way without calling back, and joins its thread.
  ~ClockStepWait();
  ClockStepWait(const ClockStepWait&) = delete;
  ClockStepWait& operator=(const ClockStepWait&) = delete;

  enum class Mode { kStepOrTime, kTimeOnly };
  // Starts a wait unless one is under way; says what ends it. Errors:
  // "clock wait: timerfd: ...", "clock wait: eventfd: ...".
  Result<Mode> Arm();

 private:
  void Wait(int timer, int stop);

  const std::chrono::milliseconds longest_;
  const std::function<void()> on_wake_;
  std::atomic<bool> waiting_{false};
  int stop_ = -1;  // eventfd of the wait under way, owned by its thread
  std::thread thread_;
};

}  // namespace bindle::schedule
