#include "schedule/clock_step.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/thread_name.h"
#include "base/unique_fd.h"

// glibc 2.19's headers predate the flag; the kernel value is fixed.
#ifndef TFD_TIMER_CANCEL_ON_SET
#define TFD_TIMER_CANCEL_ON_SET (1 << 1)
#endif

namespace bindle::schedule {

bool ClockBeforeBuild(std::int64_t now, std::int64_t built) { return now < built - kClockSlackSeconds; }

std::string UtcText(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  char text[32] = "?";
  if (gmtime_r(&t, &utc) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

ClockStepWait::ClockStepWait(std::chrono::milliseconds longest, std::function<void()> on_wake)
    : longest_(longest), on_wake_(std::move(on_wake)) {}

ClockStepWait::~ClockStepWait() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  if (waiting_.load()) (void)!::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(stop_);
}

Result<ClockStepWait::Mode> ClockStepWait::Arm() {
  if (waiting_.load()) return Mode::kStepOrTime;
  if (thread_.joinable()) {
    thread_.join();
    ::close(stop_);
    stop_ = -1;
  }
  UniqueFd timer(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (timer.get() < 0) return tl::unexpected(ErrnoError("clock wait: timerfd", errno));
  // An absolute time on the wall clock: a clock set past it ends the wait at
  // once, on every kernel; a kernel that reports steps ends it on any set.
  // Read from the kernel's own clock, which the timer is compared with.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto ms = longest_.count();
  itimerspec at{};
  at.it_value.tv_sec = now.tv_sec + static_cast<std::time_t>(ms / 1000);
  at.it_value.tv_nsec = now.tv_nsec + static_cast<long>(ms % 1000) * 1'000'000;
  if (at.it_value.tv_nsec >= 1'000'000'000) {
    at.it_value.tv_sec += 1;
    at.it_value.tv_nsec -= 1'000'000'000;
  }
  Mode mode = Mode::kStepOrTime;
  if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr) != 0) {
    if (errno != EINVAL) return tl::unexpected(ErrnoError("clock wait: timerfd", errno));
    mode = Mode::kTimeOnly;
    if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
      return tl::unexpected(ErrnoError("clock wait: timerfd", errno));
    }
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0) return tl::unexpected(ErrnoError("clock wait: eventfd", errno));
  stop_ = stop.release();
  waiting_ = true;
  thread_ = std::thread([this, t = timer.release(), s = stop_] {
    NameThisThread("clock-wait");
    Wait(t, s);
  });
  return mode;
}

void ClockStepWait::Wait(int timer, int stop) {
  UniqueFd owned(timer);
  pollfd fds[2] = {{stop, POLLIN, 0}, {timer, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  const bool stopped = (fds[0].revents & POLLIN) != 0;
  // The timer is readable both when it expired and when the clock was set
  // (read then fails with ECANCELED); either ends the wait.
  std::uint64_t expirations = 0;
  (void)!::read(timer, &expirations, sizeof expirations);
  waiting_ = false;
  if (!stopped) on_wake_();
}

}  // namespace bindle::schedule
