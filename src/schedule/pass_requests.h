// The one door every request for a pass comes through: the device just
// linked, "Sync now", Wi-Fi up, the library changed or came back, a wall
// clock found in the past that may now be set. One table says how each
// reason is treated; each request leaves one log line that says whether it
// was queued or merged into a request already waiting.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "logging/logger.h"
#include "schedule/scheduler.h"

namespace bindle::schedule {

// How the requests of one reason are treated.
struct RequestRule {
  PassReason reason;
  // False for the reasons the scheduler gives its own passes (start, timer):
  // nobody asks with them.
  bool asked = true;
  // The pass waits RequestOptions::wifi_settle; a request made while one
  // such waits moves it to the later time.
  bool after_wifi_settle = false;
  // Dropped while no device is linked: a pass would find nothing to do,
  // and the reason comes often enough that its passes would fill the log.
  bool needs_link = false;
  // The log line of a request that was queued. A merged one logs "sync
  // request merged".
  std::string_view queued_message = "sync requested";
};

inline constexpr RequestRule kRequestRules[] = {
    {.reason = PassReason::kStart, .asked = false},
    {.reason = PassReason::kTimer, .asked = false},
    {.reason = PassReason::kLink, .queued_message = "immediate sync triggered"},
    {.reason = PassReason::kSyncNow},
    {.reason = PassReason::kWifiUp, .after_wifi_settle = true},
    {.reason = PassReason::kLibraryChanged, .needs_link = true},
    {.reason = PassReason::kLibraryBack},
    {.reason = PassReason::kClockCheck},
};

// The rule for `reason`.
const RequestRule& RuleFor(PassReason reason);

enum class RequestOutcome {
  kQueued,   // a pass will run for it
  kMerged,   // a request already waiting covers it and keeps its own reason
  kDropped,  // its rule refuses it now; nothing is logged
};

struct RequestOptions {
  // How long the pass Wi-Fi coming up asks for waits, for the routes and
  // the name servers that follow the address; zero: none.
  std::chrono::steady_clock::duration wifi_settle{};
  // Whether a device is linked now. Required; must return at once.
  std::function<bool()> linked;
};

// Thread-safe: Ask may be called from any thread and never blocks for long.
class PassRequests {
 public:
  // Borrows the scheduler, which must outlive it; logs to `log` as it is.
  PassRequests(Scheduler& scheduler, const logging::Logger& log, RequestOptions options);

  RequestOutcome Ask(PassReason reason);

 private:
  Scheduler& scheduler_;
  const logging::Logger log_;
  const RequestOptions options_;
};

}  // namespace bindle::schedule
