// A clock that moves only when the test says so. Steady time starts at zero;
// wall time at the Unix epoch until the test sets a date. Advance moves
// both. Thread-safe: a test thread moves it while the code under test reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/clock.h"

namespace bindle::support {

class ManualClock final : public base::Clock {
 public:
  ManualClock() = default;
  // Wall time starts at `unix_seconds` after the epoch.
  explicit ManualClock(std::int64_t unix_seconds) { SetUnixSeconds(unix_seconds); }
  explicit ManualClock(WallTime wall) { SetWall(wall); }

  WallTime Wall() const override { return WallTime(std::chrono::nanoseconds(wall_ns_.load())); }
  SteadyTime Steady() const override { return SteadyTime(std::chrono::nanoseconds(steady_ns_.load())); }

  // Returns soon so the waiter looks at the moved clock again.
  void WaitUntil(CondVar& cv, Mutex& mu, SteadyTime) const override REQUIRES(mu) {
    waits_.fetch_add(1);
    (void)cv.WaitFor(mu, std::chrono::microseconds(200));
  }

  // Moves both times on by `by`.
  void Advance(std::chrono::nanoseconds by) {
    steady_ns_.fetch_add(by.count());
    wall_ns_.fetch_add(by.count());
  }
  // Sets the wall time to `unix_seconds` after the epoch; steady time stays.
  void SetUnixSeconds(std::int64_t unix_seconds) {
    wall_ns_.store(std::chrono::nanoseconds(std::chrono::seconds(unix_seconds)).count());
  }
  void SetWall(WallTime time) { wall_ns_.store(std::chrono::nanoseconds(time.time_since_epoch()).count()); }
  // Steady time moved on since the clock was made.
  std::chrono::nanoseconds Elapsed() const { return std::chrono::nanoseconds(steady_ns_.load()); }

  // Returns once a waiter has looked at the current state and gone back to
  // waiting: the second wait that begins after this call was preceded by a
  // check made after it.
  void Settle() const {
    int start = waits_.load();
    while (waits_.load() < start + 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

 private:
  std::atomic<std::int64_t> steady_ns_{0};
  std::atomic<std::int64_t> wall_ns_{0};
  mutable std::atomic<int> waits_{0};
};

}  // namespace bindle::support
