/*
 * Derives the due time afresh on each call from the first uncovered change, the latest change and
 * the last pass.
 */
#include "schedule/library_debounce.h"

#include <algorithm>

namespace bindle::schedule {

LibraryDebounce::LibraryDebounce(const base::Clock& clock, DebounceTiming timing) : clock_(clock), timing_(timing) {}

void LibraryDebounce::Changed() {
  last_ = clock_.Steady();
  if (!first_) first_ = last_;
}

void LibraryDebounce::Forget() { first_.reset(); }

std::optional<base::Clock::SteadyTime> LibraryDebounce::Due() const {
  if (!first_) return std::nullopt;
  // With quiet 10, longest 60 and changes from 100 to 155, due is min(165, 160) = 160; a pass at
  // 90 with spacing 90 moves it to 180.
  base::Clock::SteadyTime due = std::min(last_ + timing_.quiet, *first_ + timing_.longest);
  if (last_pass_) due = std::max(due, *last_pass_ + timing_.spacing);
  return due;
}

bool LibraryDebounce::TakeDue() {
  std::optional<base::Clock::SteadyTime> due = Due();
  const base::Clock::SteadyTime now = clock_.Steady();
  if (!due || now < *due) return false;
  first_.reset();
  last_pass_ = now;
  return true;
}

}  // namespace bindle::schedule
