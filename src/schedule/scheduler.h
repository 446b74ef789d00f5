// When the sync loop runs a pass: once at start, on every tick of a periodic
// timer, as soon as possible after a trigger, and when a delayed request
// falls due. The trigger queue has room for one request; the timer keeps at
// most one missed tick.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/mutex.h"
#include "sync/pass_record.h"

namespace bindle::schedule {

// What asked for a pass is the pass record's own word for it.
using sync::PassReason;

// Thread-safe: Trigger and Stop may be called from any thread, Run from one.
class Scheduler {
 public:
  Scheduler(std::chrono::steady_clock::duration interval, const base::Clock& clock);

  // Runs `pass` at once (reason kStart), then starts the timer and runs
  // `pass` again for each trigger (with its reason) or tick (kTimer), one pass
  // at a time, until Stop(). A trigger restarts the timer after its pass,
  // dropping a tick that fell due meanwhile; a tick keeps the timer's rhythm,
  // so a pass longer than the interval is followed at once by one more.
  void Run(const std::function<void(PassReason)>& pass) EXCLUDES(mu_);

  // Asks for a pass as soon as possible without waiting for anything. True
  // when the request was queued; false when one was already pending, which
  // then covers this one and keeps its own reason.
  bool Trigger(PassReason reason) EXCLUDES(mu_);

  // Asks for a pass `delay` from now, then treated as a trigger. A request
  // made while another is still waiting moves it to the later time, so a
  // burst of requests gives one pass after the last of them, with the last
  // one's reason. True when no delayed request was waiting.
  bool TriggerAfter(std::chrono::steady_clock::duration delay, PassReason reason) EXCLUDES(mu_);

  struct Outlook {
    bool pending = false;  // a trigger waits to run
    // The next tick; SteadyTime::max() before the first pass has ended.
    base::Clock::SteadyTime next_tick = base::Clock::SteadyTime::max();
    // When the delayed request falls due; SteadyTime::max() when none waits.
    base::Clock::SteadyTime delayed_due = base::Clock::SteadyTime::max();
  };
  // What is waiting now. Any thread.
  Outlook Look() const EXCLUDES(mu_);

  // Makes Run return once the pass it is running, if any, ends.
  void Stop() EXCLUDES(mu_);

 private:
  enum class Wake { kTrigger, kTick, kStop };
  struct Woken {
    Wake wake;
    PassReason reason;
  };

  // What is ready at `now`, taking it; a trigger (or a delayed request that
  // fell due) goes before a tick, whose pass the trigger's timer reset would
  // make redundant.
  std::optional<Woken> TakeReady(base::Clock::SteadyTime now) REQUIRES(mu_);
  Woken WaitForWake() EXCLUDES(mu_);
  void RestartTimer() EXCLUDES(mu_);

  const std::chrono::steady_clock::duration interval_;
  const base::Clock& clock_;

  mutable Mutex mu_;
  CondVar cv_;
  bool trigger_pending_ GUARDED_BY(mu_) = false;
  PassReason trigger_reason_ GUARDED_BY(mu_) = PassReason::kStart;
  PassReason delayed_reason_ GUARDED_BY(mu_) = PassReason::kStart;
  bool stopped_ GUARDED_BY(mu_) = false;
  base::Clock::SteadyTime next_tick_ GUARDED_BY(mu_) = base::Clock::SteadyTime::max();
  base::Clock::SteadyTime delayed_trigger_ GUARDED_BY(mu_) = base::Clock::SteadyTime::max();
};

}  // namespace bindle::schedule
