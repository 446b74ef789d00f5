// A pass after commits that changed no highlight: the e-reader's software
// commits a reading position every few page turns, and each commit asks for
// a pass. When the -wal frames committed since the last read name no
// watched page (kobo/wal_watch.h), every book keeps its highlight summary,
// and only the rows of the books on the pages they wrote are read again
// (every book's, when those pages cannot say whose rows they hold).
// Anything undecided leaves the pass to read the library in full.
#pragma once

#include <optional>

#include "base/result.h"
#include "kobo/gate.h"
#include "kobo/reader.h"
#include "kobo/stamp.h"
#include "kobo/wal_watch.h"
#include "sync/library_memo.h"

namespace bindle::sync {

// The memo's answers brought up to date without reading a highlight, and
// remembered in it (under `before` when the library held still meanwhile);
// null when a highlight may have changed since they were read, or the books
// could not be listed. `now` is the mark taken after `before`, before any
// read of this pass.
const LibraryAnswers* ReuseHighlights(LibraryMemo& memo, kobo::Database& db, kobo::LibraryGate& gate,
                                      const kobo::LibraryStamp& before, const std::optional<kobo::WalMark>& now);

// After a full read whose first read began after `mark`: lists the
// watched pages in a read of its own and sets the memo's watch. Does
// nothing when the answers came book by book or the pages cannot be listed.
void WatchHighlights(LibraryMemo& memo, kobo::Database& db, kobo::LibraryGate& gate,
                     const std::optional<kobo::WalMark>& mark);

}  // namespace bindle::sync
