/*
 * Run's thread sleeps in WaitForWake until a stop, a trigger, a delayed request or a tick is
 * ready, then runs the pass without holding the lock. Other threads only set fields under mu_ and
 * notify cv_. TakeReady ranks what is ready and clears it under that same lock, so a request made
 * during a pass stays for the next wake.
 */
#include "schedule/scheduler.h"

#include <algorithm>

namespace bindle::schedule {
// At least 1 ms, because TakeReady divides by the interval and must not meet a zero.
Scheduler::Scheduler(std::chrono::steady_clock::duration interval, const base::Clock& clock)
    : interval_(std::max<std::chrono::steady_clock::duration>(interval, std::chrono::milliseconds(1))),
      clock_(clock) {}

void Scheduler::Run(const std::function<void(PassReason)>& pass) {
  pass(PassReason::kStart);
  RestartTimer();
  for (;;) {
    const Woken woken = WaitForWake();
    if (woken.wake == Wake::kStop) return;
    pass(woken.reason);
    if (woken.wake == Wake::kTrigger) RestartTimer();
  }
}

bool Scheduler::Trigger(PassReason reason) {
  MutexLock lock(mu_);
  if (trigger_pending_) return false;
  trigger_pending_ = true;
  trigger_reason_ = reason;
  cv_.NotifyAll();
  return true;
}

bool Scheduler::TriggerAfter(std::chrono::steady_clock::duration delay, PassReason reason) {
  const base::Clock::SteadyTime due = clock_.Steady() + delay;
  MutexLock lock(mu_);
  const bool first = delayed_trigger_ == base::Clock::SteadyTime::max();
  // With a request due at 10 s waiting, one due at 8 s leaves 10 s in place, yet its reason still
  // replaces the older one.
  delayed_trigger_ = first ? due : std::max(delayed_trigger_, due);
  delayed_reason_ = reason;
  cv_.NotifyAll();
  return first;
}

Scheduler::Outlook Scheduler::Look() const {
  MutexLock lock(mu_);
  return Outlook{trigger_pending_, next_tick_, delayed_trigger_};
}

void Scheduler::Stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  cv_.NotifyAll();
}

std::optional<Scheduler::Woken> Scheduler::TakeReady(base::Clock::SteadyTime now) {
  if (stopped_) return Woken{Wake::kStop, PassReason::kStart};
  if (now >= delayed_trigger_) {
    // One pass answers both a due request and a pending trigger; it goes by
    // the immediate request's reason.
    const PassReason reason = trigger_pending_ ? trigger_reason_ : delayed_reason_;
    delayed_trigger_ = base::Clock::SteadyTime::max();
    trigger_pending_ = false;
    return Woken{Wake::kTrigger, reason};
  }
  if (trigger_pending_) {
    trigger_pending_ = false;
    return Woken{Wake::kTrigger, trigger_reason_};
  }
  // With a 10 s interval, a tick due at 100 s and now at 125 s, 25 / 10 + 1 = 3 steps move the
  // next tick to 130 s.
  if (now >= next_tick_) {
    // Ticks missed while a pass ran collapse into this one; the next falls
    // on the timer's rhythm after now.
    next_tick_ += interval_ * ((now - next_tick_) / interval_ + 1);
    return Woken{Wake::kTick, PassReason::kTimer};
  }
  return std::nullopt;
}

Scheduler::Woken Scheduler::WaitForWake() {
  MutexLock lock(mu_);
  for (;;) {
    if (std::optional<Woken> woken = TakeReady(clock_.Steady())) return *woken;
    // An early or spurious wake only loops back to TakeReady, which decides afresh.
    clock_.WaitUntil(cv_, mu_, std::min(next_tick_, delayed_trigger_));
  }
}

void Scheduler::RestartTimer() {
  base::Clock::SteadyTime now = clock_.Steady();
  MutexLock lock(mu_);
  next_tick_ = now + interval_;
}

}  // namespace bindle::schedule
