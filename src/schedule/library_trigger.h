// Asks for a pass when the e-reader's library changes while Wi-Fi is up:
// follows the library's folder (LibraryWatch) on a thread of its own and
// calls back once the changes have settled (LibraryDebounce). While a pass
// waits, further changes stay queued until it falls due, so that a reading
// session does not wake the thread for every commit. With Wi-Fi down a
// change is dropped, since the pass on Wi-Fi up covers it, and the watch is
// removed until Rearm(), so that reading offline wakes nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/unique_fd.h"
#include "logging/logger.h"
#include "schedule/library_debounce.h"
#include "schedule/library_watch.h"
#include "schedule/scheduler.h"

namespace bindle::schedule {

struct LibraryTriggerOptions {
  // The library's folder and file name within it.
  std::string folder;
  std::string file;
  // Whether Wi-Fi is up now. Required.
  std::function<bool()> wifi_up;
  // Called on the trigger's thread when a pass is due. Required.
  std::function<void()> on_due;
  // The debounce's time; nullptr is the system's clock.
  const base::Clock* clock = nullptr;
  // Required.
  DebounceTiming timing{};
};

// Thread-safe: Rearm may be called from any thread.
class LibraryTrigger {
 public:
  // Arms the watch (a failure is logged and left to Rearm) and starts the
  // thread. Errors: those of LibraryWatch::Open, and "library trigger:
  // eventfd: ...".
  static Result<std::unique_ptr<LibraryTrigger>> Start(const logging::Logger& root, LibraryTriggerOptions options);
  // Stops and joins the thread.
  ~LibraryTrigger();
  LibraryTrigger(const LibraryTrigger&) = delete;
  LibraryTrigger& operator=(const LibraryTrigger&) = delete;

  // Sets the watch again: the partition came back, or Wi-Fi came up. One
  // system call when it is set.
  void Rearm();
  // Whether the watch is set now.
  bool armed() const { return watch_->armed(); }

 private:
  // Takes ownership of `wake`.
  LibraryTrigger(const logging::Logger& root, LibraryTriggerOptions options, std::unique_ptr<LibraryWatch> watch,
                 int wake);
  void Follow();
  // Reads the watch's queued events: whether the library changed.
  bool TakeEvents();

  const logging::Logger log_;
  const LibraryTriggerOptions options_;
  const base::Clock& clock_;
  const std::unique_ptr<LibraryWatch> watch_;
  const UniqueFd wake_;  // eventfd written by the destructor
  LibraryDebounce debounce_;  // the thread's own
  // Last, so that it starts after every other member and is joined before any goes.
  std::thread thread_;
};

}  // namespace bindle::schedule
