// When the library's changes call for a pass: once the library has been
// quiet for a while, and no later than a limit after the first change no
// pass has covered yet, however long the writes go on; and never sooner than
// a spacing after the last pass it asked for. Pure bookkeeping on an
// injected clock: the caller feeds it changes and asks what is due.
#pragma once

#include <chrono>
#include <optional>

#include "schedule/scheduler.h"

namespace bindle::schedule {

// All three required.
struct DebounceTiming {
  // A pass once no change came for this long...
  std::chrono::steady_clock::duration quiet{};
  // ...or this long after the first change not yet covered, whichever is sooner...
  std::chrono::steady_clock::duration longest{};
  // ...but never within this long of the previous pass asked for.
  std::chrono::steady_clock::duration spacing{};
};

// Not thread-safe: one thread feeds and asks. Borrows the clock.
class LibraryDebounce {
 public:
  LibraryDebounce(const base::Clock& clock, DebounceTiming timing);

  // The library changed just now.
  void Changed();
  // Drops the changes seen so far (nothing is due afterwards); they are left
  // to whatever else runs a pass.
  void Forget();
  // When the pass for the changes seen so far falls due; empty when none
  // waits.
  std::optional<base::Clock::SteadyTime> Due() const;
  // True once, when a pass is due now: the changes so far count as covered
  // from here on.
  bool TakeDue();

 private:
  const base::Clock& clock_;
  const DebounceTiming timing_;
  std::optional<base::Clock::SteadyTime> first_;  // the first change not yet covered
  base::Clock::SteadyTime last_{};                // the latest change
  std::optional<base::Clock::SteadyTime> last_pass_;
};

}  // namespace bindle::schedule
