#include "schedule/library_debounce.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/manual_clock.h"

namespace bindle::schedule {
namespace {

using std::chrono::seconds;

// The device's timing: a pass 20 s after the last change, at the latest 60 s
// after the first, and passes a minute apart.
constexpr DebounceTiming kTiming{.quiet = seconds(20), .longest = seconds(60), .spacing = seconds(60)};

// Every n seconds from `from` up to and including `to`.
std::vector<int> Every(int n, int from, int to) {
  std::vector<int> at;
  for (int t = from; t <= to; t += n) at.push_back(t);
  return at;
}

struct Case {
  std::string name;
  std::vector<int> changes;  // seconds at which the library changes
  std::vector<int> forgets;  // seconds at which the changes so far are dropped (Wi-Fi went down)
  std::vector<int> passes;   // seconds at which a pass falls due
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LibraryDebounceTest : public testing::TestWithParam<Case> {};

// Walks the clock a second at a time, feeding each second's events before
// asking what is due, as the watching thread does on waking.
TEST_P(LibraryDebounceTest, PassesFallDueAt) {
  const Case& c = GetParam();
  support::ManualClock clock;
  LibraryDebounce debounce(clock, kTiming);
  std::vector<int> passes;
  for (int t = 0; t <= 400; ++t) {
    for (int at : c.changes) {
      if (at == t) debounce.Changed();
    }
    for (int at : c.forgets) {
      if (at == t) debounce.Forget();
    }
    if (std::optional<base::Clock::SteadyTime> due = debounce.Due()) {
      EXPECT_GE(*due, clock.Steady() - seconds(1)) << "a due time in the past at " << t;
    }
    if (debounce.TakeDue()) passes.push_back(t);
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(passes, c.passes);
}

INSTANTIATE_TEST_SUITE_P(
    Timings, LibraryDebounceTest,
    testing::Values(
        Case{"OneChangeAfterTheQuiet", {5}, {}, {25}},
        Case{"ABurstCountsFromItsLastChange", {0, 3, 9, 15}, {}, {35}},
        // Page turns every 10 s never leave 20 s of quiet: a pass a minute
        // after the first change each not yet covered, then one after the last.
        Case{"ReadingGetsAPassAMinute", Every(10, 0, 290), {}, {60, 130, 200, 270, 330}},
        Case{"PassesKeepAMinuteApart", {0, 25}, {}, {20, 80}},
        Case{"AChangeAfterTheSpacingWaitsOnlyForQuiet", {0, 100}, {}, {20, 120}},
        Case{"ForgottenChangesCauseNothing", {0, 5, 10}, {12}, {}},
        Case{"AChangeAfterForgettingStartsAfresh", {0, 30}, {10}, {50}},
        Case{"NoChangeNoPass", {}, {}, {}}),
    [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

TEST(LibraryDebounce, DueIsEmptyWithNothingWaitingAndAfterAPass) {
  support::ManualClock clock;
  LibraryDebounce debounce(clock, kTiming);
  EXPECT_FALSE(debounce.Due());
  debounce.Changed();
  ASSERT_TRUE(debounce.Due());
  EXPECT_EQ(*debounce.Due(), clock.Steady() + seconds(20));
  clock.Advance(seconds(20));
  EXPECT_TRUE(debounce.TakeDue());
  EXPECT_FALSE(debounce.TakeDue());
  EXPECT_FALSE(debounce.Due());
}

}  // namespace
}  // namespace bindle::schedule
