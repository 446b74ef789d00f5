#include "schedule/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace bindle::schedule {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using support::ManualClock;

constexpr auto kInterval = minutes(15);

// Runs a Scheduler on its own thread with a pass that records when it
// started and that the test can hold open to make it "long".
class SchedulerHarness {
 public:
  SchedulerHarness() : scheduler_(kInterval, clock_) {
    thread_ = std::thread([this] { scheduler_.Run([this](PassReason reason) { Pass(reason); }); });
  }
  ~SchedulerHarness() {
    Release();
    scheduler_.Stop();
    thread_.join();
  }

  ManualClock& clock() { return clock_; }
  Scheduler& scheduler() { return scheduler_; }

  // Blocks until `n` passes have started (fails the test after 10 s).
  void AwaitPasses(int n) {
    ASSERT_TRUE(support::PollUntil([&] { return Passes() >= n; })) << Passes() << " of " << n << " passes";
  }
  // Blocks until `n` passes have run and the loop waits for the next.
  void AwaitIdle(int n) {
    AwaitPasses(n);
    clock_.Settle();
  }
  int Passes() {
    MutexLock lock(mu_);
    return static_cast<int>(starts_.size());
  }
  // Times at which the passes started, measured from the test's start.
  std::vector<nanoseconds> Starts() {
    MutexLock lock(mu_);
    return starts_;
  }
  // What asked for each pass.
  std::vector<PassReason> Reasons() {
    MutexLock lock(mu_);
    return reasons_;
  }
  // Holds the next passes open until Release().
  void Hold() { held_ = true; }
  void Release() { held_ = false; }

 private:
  void Pass(PassReason reason) {
    {
      MutexLock lock(mu_);
      starts_.push_back(clock_.Elapsed());
      reasons_.push_back(reason);
    }
    while (held_) std::this_thread::sleep_for(nanoseconds(50000));
  }

  ManualClock clock_;
  Scheduler scheduler_;
  Mutex mu_;
  std::vector<nanoseconds> starts_ GUARDED_BY(mu_);
  std::vector<PassReason> reasons_ GUARDED_BY(mu_);
  std::atomic<bool> held_{false};
  std::thread thread_;
};

TEST(SchedulerTest, RunsAtOnceThenEveryInterval) {
  SchedulerHarness h;
  h.AwaitIdle(1);
  h.clock().Advance(kInterval - seconds(1));
  h.clock().Settle();
  EXPECT_EQ(h.Passes(), 1);
  h.clock().Advance(seconds(1));
  h.AwaitIdle(2);
  h.clock().Advance(kInterval);
  h.AwaitIdle(3);
  EXPECT_EQ(h.Starts(), (std::vector<nanoseconds>{nanoseconds(0), kInterval, 2 * kInterval}));
  EXPECT_EQ(h.Reasons(), (std::vector<PassReason>{PassReason::kStart, PassReason::kTimer, PassReason::kTimer}));
}

TEST(SchedulerTest, TriggerWhileWaitingRunsAtOnceAndRestartsTheInterval) {
  SchedulerHarness h;
  h.AwaitIdle(1);
  h.clock().Advance(minutes(5));
  EXPECT_TRUE(h.scheduler().Trigger(PassReason::kSyncNow));
  h.AwaitIdle(2);
  // The old tick at 15 minutes is gone; the next comes 15 minutes after the trigger.
  h.clock().Advance(minutes(10));
  h.clock().Settle();
  EXPECT_EQ(h.Passes(), 2);
  h.clock().Advance(minutes(5));
  h.AwaitPasses(3);
  EXPECT_EQ(h.Starts(), (std::vector<nanoseconds>{nanoseconds(0), minutes(5), minutes(20)}));
}

TEST(SchedulerTest, TriggersDuringAPassQueueExactlyOneMorePass) {
  SchedulerHarness h;
  h.AwaitIdle(1);
  h.Hold();
  EXPECT_TRUE(h.scheduler().Trigger(PassReason::kSyncNow));
  h.AwaitPasses(2);
  EXPECT_TRUE(h.scheduler().Trigger(PassReason::kLink));
  EXPECT_FALSE(h.scheduler().Trigger(PassReason::kSyncNow));
  EXPECT_FALSE(h.scheduler().Trigger(PassReason::kSyncNow));
  h.Release();
  h.AwaitIdle(3);
  EXPECT_EQ(h.Passes(), 3);
  // The pending request keeps the reason of the one that queued it.
  EXPECT_EQ(h.Reasons(), (std::vector<PassReason>{PassReason::kStart, PassReason::kSyncNow, PassReason::kLink}));
  // The slot is free again once the pending request was taken.
  EXPECT_TRUE(h.scheduler().Trigger(PassReason::kSyncNow));
  h.AwaitPasses(4);
}

TEST(SchedulerTest, PassLongerThanTheIntervalIsFollowedAtOnceWithMissedTicksDropped) {
  SchedulerHarness h;
  h.AwaitIdle(1);
  h.Hold();
  h.clock().Advance(kInterval);
  h.AwaitPasses(2);
  h.clock().Advance(kInterval * 2 + minutes(5));  // three ticks fall due during the pass
  h.Release();
  h.AwaitIdle(3);
  EXPECT_EQ(h.Passes(), 3);
  // The timer kept its rhythm: the next tick is at 4 intervals.
  h.clock().Advance(minutes(10));
  h.AwaitPasses(4);
  EXPECT_EQ(h.Starts(),
            (std::vector<nanoseconds>{nanoseconds(0), kInterval, kInterval * 3 + minutes(5), kInterval * 4}));
}

TEST(SchedulerTest, TriggerAndDueTickAfterAPassGiveOnePassAndAFreshInterval) {
  SchedulerHarness h;
  h.AwaitIdle(1);
  h.Hold();
  EXPECT_TRUE(h.scheduler().Trigger(PassReason::kSyncNow));
  h.AwaitPasses(2);
  EXPECT_TRUE(h.scheduler().Trigger(PassReason::kSyncNow));
  h.clock().Advance(kInterval + minutes(1));  // the tick at 15 minutes falls due too
  h.Release();
  h.AwaitIdle(3);
  EXPECT_EQ(h.Passes(), 3);
  h.clock().Advance(kInterval);
  h.AwaitPasses(4);
  EXPECT_EQ(h.Starts().back(), kInterval * 2 + minutes(1));
}

TEST(SchedulerTest, DelayedRequestRunsOncePerBurstAfterItsDelayAndRestartsTheInterval) {
  SchedulerHarness h;
  h.AwaitIdle(1);
  h.clock().Advance(minutes(1));
  h.scheduler().TriggerAfter(seconds(5), PassReason::kWifiUp);
  h.clock().Advance(seconds(3));
  h.scheduler().TriggerAfter(seconds(5), PassReason::kWifiUp);  // a second request moves the pass to 5 s after it
  h.clock().Advance(seconds(4));
  h.clock().Settle();
  EXPECT_EQ(h.Passes(), 1);
  h.clock().Advance(seconds(1));
  h.AwaitIdle(2);
  h.clock().Advance(seconds(30));
  h.clock().Settle();
  EXPECT_EQ(h.Passes(), 2);
  // Like a trigger, its pass restarts the 15 minutes.
  h.clock().Advance(kInterval - seconds(30));
  h.AwaitPasses(3);
  EXPECT_EQ(h.Starts(), (std::vector<nanoseconds>{nanoseconds(0), minutes(1) + seconds(8),
                                                  minutes(1) + seconds(8) + kInterval}));
  EXPECT_EQ(h.Reasons()[1], PassReason::kWifiUp);
}

TEST(SchedulerTest, DueRequestAndPendingTriggerGiveOnePass) {
  SchedulerHarness h;
  h.AwaitIdle(1);
  h.Hold();
  EXPECT_TRUE(h.scheduler().Trigger(PassReason::kSyncNow));
  h.AwaitPasses(2);
  h.scheduler().TriggerAfter(seconds(5), PassReason::kWifiUp);
  EXPECT_TRUE(h.scheduler().Trigger(PassReason::kSyncNow));
  h.clock().Advance(seconds(5));
  h.Release();
  h.AwaitIdle(3);
  h.clock().Advance(minutes(1));
  h.clock().Settle();
  EXPECT_EQ(h.Passes(), 3);
  EXPECT_EQ(h.Reasons()[2], PassReason::kSyncNow);
}

TEST(SchedulerTest, TriggerBeforeRunIsKeptForTheLoop) {
  ManualClock clock;
  Scheduler scheduler(kInterval, clock);
  EXPECT_TRUE(scheduler.Trigger(PassReason::kSyncNow));
  EXPECT_FALSE(scheduler.Trigger(PassReason::kSyncNow));
  int passes = 0;
  std::thread loop([&] { scheduler.Run([&](PassReason) { ++passes; }); });
  clock.Settle();
  scheduler.Stop();
  loop.join();
  EXPECT_EQ(passes, 2);  // the start pass and the queued request
}

}  // namespace
}  // namespace bindle::schedule
