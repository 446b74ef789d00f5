// A pass after commits that changed no highlight: the e-reader's software
// commits a reading position every few page turns, and each commit asks for
// a pass. When the -wal frames committed since the last read name no
// watched page (kobo/wal_watch.h), every book keeps its highlight summary,
// and only the rows of the books on the pages they wrote are read again
// (every book's, when those pages cannot say whose rows they hold), unless
// a row there shows the print its book was listed with: a page turn
// changes none of the columns a book is made of, and opens nothing.
// Anything undecided leaves the pass to read the library in full.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "kobo/gate.h"
#include "kobo/reader.h"
#include "kobo/stamp.h"
#include "kobo/wal_watch.h"
#include "sync/library_memo.h"

namespace bindle::sync {

// Opens the library on first use (kobo::OpenDatabase), or gives the one
// opened before.
using OpenLibrary = std::function<Result<kobo::Database*>()>;

// The memo's answers brought up to date without reading a highlight, and
// remembered in it (under `before` when the library held still meanwhile);
// null when a highlight may have changed since they were read, or the books
// could not be listed. `before` is the stamp of the library at `library`,
// and `now` the mark taken after it, before any read of this pass. The
// library is opened only when a book's row must be read again.
const LibraryAnswers* ReuseHighlights(LibraryMemo& memo, const std::string& library, const OpenLibrary& open,
                                      kobo::LibraryGate& gate, const kobo::LibraryStamp& before,
                                      const std::optional<kobo::WalMark>& now);

// After a full read whose first read began after `mark`: lists the
// watched pages in a read of its own and sets the memo's watch. Does
// nothing when the answers came book by book or the pages cannot be listed.
void WatchHighlights(LibraryMemo& memo, kobo::Database& db, kobo::LibraryGate& gate,
                     const std::optional<kobo::WalMark>& mark);

}  // namespace bindle::sync
