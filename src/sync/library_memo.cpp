#include "sync/library_memo.h"

#include <utility>

namespace bindle::sync {

LibraryAnswers* LibraryMemo::Lookup(const kobo::CopyOutcome& copied) {
  // The answers hold only for the very bytes they came from, in snapshot
  // files that nothing touched since the pass that read them ended.
  if (answers_ && stamp_ && copied.unchanged && *stamp_ == copied.found) {
    stamp_.reset();
    return answers_.get();
  }
  Forget();
  return nullptr;
}

LibraryAnswers& LibraryMemo::Remember(std::vector<kobo::Book> books) {
  answers_ = std::make_unique<LibraryAnswers>();
  answers_->books = std::move(books);
  answers_->books.shrink_to_fit();  // kept until the library changes
  answers_->highlights.resize(answers_->books.size());
  stamp_.reset();
  return *answers_;
}

void LibraryMemo::Forget() {
  answers_.reset();
  stamp_.reset();
}

void LibraryMemo::Seal(const kobo::SnapshotStamp& stamp) {
  if (answers_) stamp_ = stamp;
}

}  // namespace bindle::sync
