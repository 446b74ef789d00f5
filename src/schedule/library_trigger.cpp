#include "schedule/library_trigger.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/thread_name.h"

namespace bindle::schedule {

Result<std::unique_ptr<LibraryTrigger>> LibraryTrigger::Start(const logging::Logger& root,
                                                              LibraryTriggerOptions options) {
  ASSIGN_OR_RETURN(std::unique_ptr<LibraryWatch> watch, LibraryWatch::Open(options.folder, options.file));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return tl::unexpected(ErrnoError("library trigger: eventfd", errno));
  std::unique_ptr<LibraryTrigger> trigger(new LibraryTrigger(root, std::move(options), std::move(watch), wake));
  trigger->Rearm();
  trigger->thread_ = std::thread([t = trigger.get()] {
    NameThisThread("library-watch");
    t->Follow();
  });
  return trigger;
}

LibraryTrigger::LibraryTrigger(const logging::Logger& root, LibraryTriggerOptions options,
                               std::unique_ptr<LibraryWatch> watch, int wake)
    : log_(root.Child("sync")),
      options_(std::move(options)),
      clock_(base::ClockOr(options_.clock)),
      watch_(std::move(watch)),
      wake_(wake),
      debounce_(clock_, options_.timing) {}

LibraryTrigger::~LibraryTrigger() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

void LibraryTrigger::Rearm() {
  if (Status armed = watch_->Arm(); !armed) log_.Warn("library watch failed", {logging::Err(armed.error())});
}

void LibraryTrigger::Follow() {
  for (;;) {
    // Asleep in poll with no time-out unless a pass is waiting to fall due.
    // While one waits, the changes are left queued and read when it falls
    // due, as one: a reading session commits every few page turns, and
    // waking for each commit cost more than the pass it asks for. A change
    // read then counts as made then, which can put the pass off by the
    // quiet time at most, and never past the longest wait.
    int timeout = -1;
    const std::optional<base::Clock::SteadyTime> due = debounce_.Due();
    if (due) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - clock_.Steady()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {watch_->fd(), POLLIN, 0}};
    if (::poll(fds, due ? 1 : 2, timeout) < 0 && errno != EINTR) {
      log_.Error("library watch failed", {logging::Err(ErrnoError("poll", errno))});
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) return;
    if (!due && (fds[1].revents & POLLIN) == 0) continue;
    // Wi-Fi is asked of the first change and when the pass falls due, not
    // in between: each answer lists the interfaces' addresses.
    const bool changed = TakeEvents();
    if (!due && changed && !options_.wifi_up()) {
      // No wake-ups while offline: Rearm (on Wi-Fi up) sets the watch again.
      watch_->Disarm();
      continue;
    }
    if (changed) debounce_.Changed();
    const std::optional<base::Clock::SteadyTime> now_due = debounce_.Due();
    if (!now_due || *now_due > clock_.Steady()) continue;
    if (options_.wifi_up()) {
      if (debounce_.TakeDue()) options_.on_due();
    } else {
      // Wi-Fi went down while the pass waited: the next Wi-Fi-up pass covers it.
      debounce_.Forget();
      watch_->Disarm();
    }
  }
}

bool LibraryTrigger::TakeEvents() {
  LibraryEvents events = watch_->Read();
  if (events.lost) log_.Info("library watch lost", {logging::String("folder", options_.folder)});
  return events.changed;
}

}  // namespace bindle::schedule
