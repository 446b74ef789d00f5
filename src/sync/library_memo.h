// What the library queries answered for one snapshot, kept from one pass to
// the next. Between two passes the library seldom changes, and on a large one
// the queries cost several times the copy itself; a pass whose snapshot
// holds the very bytes these answers came from uses them instead of asking
// the database again. Those bytes (the main file and its -wal) hold exactly
// one committed state of the library and the answers depend on that state
// alone, so such a pass logs, sends and stores exactly what it would have
// after asking.
//
// Only the pass's own thread uses a LibraryMemo.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kobo/reader.h"

namespace bindle::sync {

// What the change test needs of a book's highlights.
struct HighlightSummary {
  std::int32_t count = 0;   // visible highlights
  std::int64_t newest = 0;  // creation time of the newest, Unix seconds
};

// The answers for one snapshot.
struct LibraryAnswers {
  std::vector<kobo::Book> books;  // as the books query listed them
  // One per book; empty where the book's highlights were never read, or
  // their query failed. A pass fills them as it reads.
  std::vector<std::optional<HighlightSummary>> highlights;
};

class LibraryMemo {
 public:
  // The last pass's answers when `copied` wrote nothing and found the
  // snapshot's files exactly as that pass left them (Seal); otherwise none,
  // and they are forgotten. The answers are in use until the next Seal: a
  // pass that ends before it leaves nothing for the one after.
  LibraryAnswers* Lookup(const kobo::CopyOutcome& copied);
  // Makes `books` the answers for the snapshot being read, none of their
  // highlights read yet.
  LibraryAnswers& Remember(std::vector<kobo::Book> books);
  // Drops the answers: the snapshot they came from is gone or unreadable.
  void Forget();
  // The pass using the answers has ended, leaving the snapshot's files at
  // `stamp` (taken with no connection open on them).
  void Seal(const kobo::SnapshotStamp& stamp);

 private:
  std::unique_ptr<LibraryAnswers> answers_;
  // Set by Seal; empty while a pass is using the answers.
  std::optional<kobo::SnapshotStamp> stamp_;
};

}  // namespace bindle::sync
