// A scheduler clock that moves only when the test says so.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "sync/scheduler.h"

namespace bindle::sync::testutil {

class ManualClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(now_ns_.load())); }

  // Returns soon so the waiter looks at the moved clock again.
  void WaitUntil(CondVar& cv, Mutex& mu, TimePoint) const override REQUIRES(mu) {
    waits_.fetch_add(1);
    (void)cv.WaitFor(mu, std::chrono::microseconds(200));
  }

  void Advance(std::chrono::nanoseconds by) { now_ns_.fetch_add(by.count()); }
  std::chrono::nanoseconds Elapsed() const { return std::chrono::nanoseconds(now_ns_.load()); }

  // Returns once a waiter has looked at the current state and gone back to
  // waiting: the second wait that begins after this call was preceded by a
  // check made after it.
  void Settle() const {
    int start = waits_.load();
    while (waits_.load() < start + 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

 private:
  std::atomic<long long> now_ns_{0};
  mutable std::atomic<int> waits_{0};
};

}  // namespace bindle::sync::testutil
