/*
 * Turns a reason for a pass into a scheduler request by its row in a rule table, which decides
 * whether it is dropped, triggered at once or triggered after the Wi-Fi settle time.
 */
#include "schedule/pass_requests.h"

#include <utility>

namespace bindle::schedule {

const RequestRule& RuleFor(PassReason reason) {
  for (const RequestRule& rule : kRequestRules) {
    if (rule.reason == reason) return rule;
  }
  // Every reason has its row; a new one without its row is asked for by nobody.
  return kRequestRules[0];
}

PassRequests::PassRequests(Scheduler& scheduler, const logging::Logger& log, RequestOptions options)
    : scheduler_(scheduler), log_(log), options_(std::move(options)) {}

RequestOutcome PassRequests::Ask(PassReason reason) {
  const RequestRule& rule = RuleFor(reason);
  // RuleFor returns the first row for a reason without one, so the reason is compared again;
  // otherwise it would be queued under another reason's rule.
  if (!rule.asked || rule.reason != reason) return RequestOutcome::kDropped;
  if (rule.needs_link && !options_.linked()) return RequestOutcome::kDropped;
  const bool queued = rule.after_wifi_settle ? scheduler_.TriggerAfter(options_.wifi_settle, reason)
                                             : scheduler_.Trigger(reason);
  log_.Info(queued ? rule.queued_message : "sync request merged",
            {logging::String("reason", ReasonName(reason))});
  return queued ? RequestOutcome::kQueued : RequestOutcome::kMerged;
}

}  // namespace bindle::schedule
