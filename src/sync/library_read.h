// The sync pass's reads of the live library, each short: the books and the
// change test's summary of every book in one read (restarted whenever it
// has been held longer than a bound), and then one read per book that must
// be uploaded, for its highlights alone. No read is held across a request
// to the service, and the library's storage can leave at any moment (the
// gate interrupts a read under way).
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kobo/gate.h"
#include "kobo/reader.h"
#include "sync/library_memo.h"
#include "sync/pass_record.h"

namespace bindle::sync {

// How a read of the library failed: how the pass ends (kCopyDatabaseFailed
// when the library could not be read at all, kQueryBooksFailed when its
// books could not be listed) and why.
struct LibraryReadFailure {
  PassEnd end;
  Error error;
};

struct ReadFigures {
  std::chrono::steady_clock::duration longest_hold{};
};

// The books and each book's summary. A book whose highlights cannot be read
// has no summary (the pass reads them again, and reports the error then).
// Each book's summary comes from one committed state; the whole comes from
// one only if the library's stamp stayed the same throughout.
tl::expected<LibraryAnswers, LibraryReadFailure> ReadLibrary(kobo::Database& db, kobo::LibraryGate& gate,
                                                              std::chrono::steady_clock::duration max_hold,
                                                              ReadFigures* figures = nullptr);

// One book's visible highlights, in a read of their own.
Result<std::vector<kobo::Highlight>> ReadBookHighlights(kobo::Database& db, kobo::LibraryGate& gate,
                                                        std::string_view content_id);

// The change test's summary of a book's highlights.
HighlightSummary Summarize(const std::vector<kobo::Highlight>& highlights);

}  // namespace bindle::sync
