#include "schedule/pass_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "sync/log_lines.h"

namespace bindle::schedule {
namespace {

using std::chrono::seconds;

constexpr auto kSettle = seconds(5);
constexpr base::Clock::SteadyTime kNever = base::Clock::SteadyTime::max();

// A door on a scheduler whose loop does not run, so that what each request
// left waiting stays visible.
struct Door {
  explicit Door(bool linked)
      : log(*logging::New({.dir = dir.path(), .stderr_fd = -1})),
        scheduler(std::chrono::minutes(15), clock),
        requests(scheduler, log, {.wifi_settle = kSettle, .linked = [linked] { return linked; }}) {}

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& line : sync::testutil::ReadLogLines(dir.path())) lines.push_back(line.message + " " + line.fields);
    return lines;
  }

  support::TempDir dir;
  support::ManualClock clock;
  logging::Logger log;
  Scheduler scheduler;
  PassRequests requests;
};

// Each reason asked twice, a second apart: what the first and the second
// request became, what they left waiting and what they logged.
TEST(PassRequestsTest, EachReasonByItsRule) {
  struct Case {
    PassReason reason;
    bool linked;
    RequestOutcome first, second;
    bool pending;                 // an immediate request waits
    base::Clock::SteadyTime due;  // when a delayed one falls due
    std::vector<std::string> lines;
  };
  const auto at = [](seconds s) { return base::Clock::SteadyTime(s); };
  const Case cases[] = {
      {PassReason::kLink, true, RequestOutcome::kQueued, RequestOutcome::kMerged, true, kNever,
       {R"(immediate sync triggered {"reason": "link"})", R"(sync request merged {"reason": "link"})"}},
      {PassReason::kSyncNow, false, RequestOutcome::kQueued, RequestOutcome::kMerged, true, kNever,
       {R"(sync requested {"reason": "sync now"})", R"(sync request merged {"reason": "sync now"})"}},
      // The second request moves the pass to the settle time after it.
      {PassReason::kWifiUp, false, RequestOutcome::kQueued, RequestOutcome::kMerged, false, at(seconds(1) + kSettle),
       {R"(sync requested {"reason": "wifi up"})", R"(sync request merged {"reason": "wifi up"})"}},
      {PassReason::kLibraryChanged, true, RequestOutcome::kQueued, RequestOutcome::kMerged, true, kNever,
       {R"(sync requested {"reason": "library changed"})", R"(sync request merged {"reason": "library changed"})"}},
      // Not linked: dropped without a word.
      {PassReason::kLibraryChanged, false, RequestOutcome::kDropped, RequestOutcome::kDropped, false, kNever, {}},
      {PassReason::kLibraryBack, false, RequestOutcome::kQueued, RequestOutcome::kMerged, true, kNever,
       {R"(sync requested {"reason": "library back"})", R"(sync request merged {"reason": "library back"})"}},
      {PassReason::kClockCheck, true, RequestOutcome::kQueued, RequestOutcome::kMerged, true, kNever,
       {R"(sync requested {"reason": "clock check"})", R"(sync request merged {"reason": "clock check"})"}},
      // The scheduler's own reasons are nobody's to ask with.
      {PassReason::kStart, true, RequestOutcome::kDropped, RequestOutcome::kDropped, false, kNever, {}},
      {PassReason::kTimer, true, RequestOutcome::kDropped, RequestOutcome::kDropped, false, kNever, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sync::ReasonName(c.reason)) + (c.linked ? ", linked" : ", not linked"));
    Door door(c.linked);
    EXPECT_EQ(door.requests.Ask(c.reason), c.first);
    door.clock.Advance(seconds(1));
    EXPECT_EQ(door.requests.Ask(c.reason), c.second);
    const Scheduler::Outlook outlook = door.scheduler.Look();
    EXPECT_EQ(outlook.pending, c.pending);
    EXPECT_EQ(outlook.delayed_due, c.due);
    EXPECT_EQ(door.Lines(), c.lines);
  }
}

// A request of another reason that finds one waiting is merged into it.
TEST(PassRequestsTest, ARequestWaitingCoversOneOfAnotherReason) {
  Door door(true);
  EXPECT_EQ(door.requests.Ask(PassReason::kSyncNow), RequestOutcome::kQueued);
  EXPECT_EQ(door.requests.Ask(PassReason::kLink), RequestOutcome::kMerged);
  // A delayed request has a slot of its own.
  EXPECT_EQ(door.requests.Ask(PassReason::kWifiUp), RequestOutcome::kQueued);
  EXPECT_EQ(door.Lines(), (std::vector<std::string>{R"(sync requested {"reason": "sync now"})",
                                                    R"(sync request merged {"reason": "link"})",
                                                    R"(sync requested {"reason": "wifi up"})"}));
}

}  // namespace
}  // namespace bindle::schedule
