// The pass's look at the wall clock before it sends anything.
#include "sync/service.h"

namespace bindle::sync {

bool Service::ClockIsSet() {
  const std::int64_t now = UnixNow();
  if (!schedule::ClockBeforeBuild(now, options_.built)) {
    clock_retries_ = 0;
    return true;
  }
  const logging::Field now_field = logging::String("now", schedule::UtcText(now));
  const logging::Field built_field = logging::String("built", schedule::UtcText(options_.built));
  if (clock_retries_.fetch_add(1) >= kClockRetries) {
    log_.Error("clock is before the build date", {now_field, built_field, logging::String("retry", "at wifi up")});
    return false;
  }
  // The reading software sets the clock once Wi-Fi is up, maybe only after
  // this pass: certificates would all look not yet valid until then.
  Result<schedule::ClockStepWait::Mode> waiting = clock_wait_.Arm();
  if (!waiting) {
    log_.Error("clock is before the build date", {now_field, built_field, logging::Err(waiting.error())});
    return false;
  }
  log_.Error("clock is before the build date",
             {now_field, built_field,
              logging::String("retry", *waiting == schedule::ClockStepWait::Mode::kStepOrTime ? "when the clock is set or in a minute"
                                                                                    : "in a minute")});
  return false;
}

}  // namespace bindle::sync
