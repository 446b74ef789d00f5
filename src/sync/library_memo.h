// What the library queries answered in one pass, kept for the next. Between
// two passes the library seldom changes, and on a large one the queries cost
// several times a plain read of the file; a pass that finds the library's
// stamp (kobo/stamp.h) equal to the one these answers were read under uses
// them without opening the library at all. The answers depend on the
// library's committed state alone, so such a pass logs, sends and stores
// exactly what it would have after asking.
//
// Only the pass's own thread uses a LibraryMemo.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kobo/reader.h"
#include "kobo/stamp.h"

namespace bindle::sync {

// What the change test needs of a book's highlights.
struct HighlightSummary {
  std::int32_t count = 0;   // visible highlights
  std::int64_t newest = 0;  // creation time of the newest, Unix seconds
  bool operator==(const HighlightSummary&) const = default;
};

// The answers of one read of the library.
struct LibraryAnswers {
  std::vector<kobo::Book> books;  // as the books query listed them
  // One per book; empty where the book's highlights could not be read.
  std::vector<std::optional<HighlightSummary>> highlights;
};

class LibraryMemo {
 public:
  // The answers remembered under `stamp`, or none.
  const LibraryAnswers* Lookup(const kobo::LibraryStamp& stamp) const;
  // Keeps `answers`, read while the library's stamp stayed `stamp`.
  const LibraryAnswers& Remember(LibraryAnswers answers, const kobo::LibraryStamp& stamp);
  // Drops the answers: the library may have changed in a way no stamp shows
  // (its storage left and came back).
  void Forget();

 private:
  std::optional<LibraryAnswers> answers_;
  kobo::LibraryStamp stamp_{};
};

}  // namespace bindle::sync
