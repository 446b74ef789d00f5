/*
 * Holds one set of library answers plus a flag saying whether a stamp may find them; storing or
 * taking answers leaves the watch alone, and only Forget drops both.
 */
#include "sync/library_memo.h"

#include <atomic>
#include <utility>

namespace bindle::sync {

std::uint64_t NewListing() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

const LibraryAnswers* LibraryMemo::Lookup(const kobo::LibraryStamp& stamp) const {
  if (answers_ && stamped_ && stamp_ == stamp) return &*answers_;
  return nullptr;
}

const LibraryAnswers& LibraryMemo::Remember(LibraryAnswers answers, const kobo::LibraryStamp& stamp) {
  answers_ = std::move(answers);
  answers_->books.shrink_to_fit();  // kept until the library changes
  stamp_ = stamp;
  stamped_ = true;
  return *answers_;
}

const LibraryAnswers& LibraryMemo::Keep(LibraryAnswers answers) {
  answers_ = std::move(answers);
  answers_->books.shrink_to_fit();
  // stamp_ keeps its old value, so this flag alone stops Lookup from matching it.
  stamped_ = false;
  return *answers_;
}

std::optional<LibraryAnswers> LibraryMemo::TakeLatest() {
  std::optional<LibraryAnswers> taken = std::move(answers_);
  // A moved-from optional still holds a value, so without this Latest would return hollow answers.
  answers_.reset();
  stamped_ = false;
  return taken;
}

void LibraryMemo::Forget() {
  answers_.reset();
  stamped_ = false;
  watch_.reset();
}

}  // namespace bindle::sync
