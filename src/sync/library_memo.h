// What the library queries answered for one snapshot, kept from one pass to
// the next. Between two passes the library seldom changes, and on a large one
// the queries cost several times the copy itself; a pass whose snapshot
// holds the very bytes these answers came from uses them instead of asking
// the database again. Those bytes (the main file and its -wal) hold exactly
// one committed state of the library and the answers depend on that state
// alone, so such a pass logs, sends and stores exactly what it would have
// after asking.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kobo/reader.h"

namespace bindle::sync {

// What the change test needs of a book's highlights.
struct HighlightSummary {
  std::int32_t count = 0;   // visible highlights
  std::int64_t newest = 0;  // creation time of the newest, Unix seconds
};

struct LibraryMemo {
  // The snapshot's files as the pass that filled the memo left them; empty
  // while a pass is using it.
  std::optional<kobo::SnapshotStamp> stamp;
  std::vector<kobo::Book> books;  // as the books query listed them
  // One per book; empty where the book's highlights were never read, or
  // their query failed.
  std::vector<std::optional<HighlightSummary>> highlights;
};

}  // namespace bindle::sync
