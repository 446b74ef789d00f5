/*
 * Checks two guards around a wrong clock. The build-date check is pure arithmetic on fixed
 * numbers, while the wait runs in real time and is judged by how often its callback has counted
 * up.
 */
#include "schedule/clock_step.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/wait.h"

namespace bindle::schedule {
namespace {

constexpr std::int64_t kBuilt = 1'800'000'000;

TEST(ClockBeforeBuild, OnlyAClockFarBeforeTheBuildDateIsWrong) {
  struct Case {
    std::int64_t now;
    bool wrong;
  };
  // The slack edge is tested from both sides: exactly kClockSlackSeconds before the build still
  // passes, one second more is wrong. A clock ten years ahead passes too.
  for (const Case& c : {Case{0, true}, Case{946'684'800, true}, Case{kBuilt - kClockSlackSeconds - 1, true},
                        Case{kBuilt - kClockSlackSeconds, false}, Case{kBuilt - 3600, false}, Case{kBuilt, false},
                        Case{kBuilt + 10 * 365 * 86400LL, false}}) {
    EXPECT_EQ(ClockBeforeBuild(c.now, kBuilt), c.wrong) << c.now;
  }
  EXPECT_EQ(UtcText(946'684'800), "2000-01-01T00:00:00Z");
}

TEST(ClockStepWait, EndsAfterTheLongestWaitOnceAndArmsAgain) {
  std::atomic<int> woken{0};
  ClockStepWait wait(std::chrono::milliseconds(30), [&woken] { woken.fetch_add(1); });
  Result<ClockStepWait::Mode> mode = wait.Arm();
  ASSERT_TRUE(mode) << mode.error().Text();
  // Every kernel this runs on reports clock steps.
  EXPECT_EQ(*mode, ClockStepWait::Mode::kStepOrTime);
  ASSERT_TRUE(wait.Arm()) << "arming again while waiting keeps the one wait";
  EXPECT_TRUE(support::PollUntil([&] { return woken.load() > 0; }));
  // Covers three more waits of 30 ms, so a wait that armed itself again would raise the count past
  // 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(woken.load(), 1);
  ASSERT_TRUE(wait.Arm());
  EXPECT_TRUE(support::PollUntil([&] { return woken.load() > 1; }));
  EXPECT_EQ(woken.load(), 2);
}

TEST(ClockStepWait, DestroyingEndsAWaitWithoutCallingBack) {
  std::atomic<int> woken{0};
  {
    // An hour cannot run out here, so a count could only come from the destructor at the end of
    // this scope.
    ClockStepWait wait(std::chrono::hours(1), [&woken] { woken.fetch_add(1); });
    ASSERT_TRUE(wait.Arm());
  }
  EXPECT_EQ(woken.load(), 0);
}

}  // namespace
}  // namespace bindle::schedule
