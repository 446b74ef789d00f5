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
#include <string>
#include <utility>
#include <vector>

#include "kobo/reader.h"
#include "kobo/stamp.h"
#include "kobo/wal_watch.h"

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
  // The content ids with a visible highlight that the books query did not
  // list (no book of the user's), with their summaries, from the same walk
  // over the Bookmark table as the books' own; none when that walk failed.
  std::optional<std::vector<std::pair<std::string, HighlightSummary>>> unlisted;
  // The schema cookie of the first read the answers came from, when read.
  std::optional<std::uint32_t> schema_cookie;
  // Which listing of books and summaries these are (NewListing): a new one
  // whenever a read may have changed either, the same while they are kept.
  std::uint64_t listing = 0;
};

// A listing number never handed out before in this process.
std::uint64_t NewListing();

// What tells a later pass whether a highlight or a book's row can have
// changed since the answers were read.
struct HighlightWatch {
  kobo::WalMark mark;          // taken before the answers' first read began
  kobo::WatchedPages pages;  // listed in a read that began after it
  std::optional<std::uint32_t> schema_cookie;  // the answers' (LibraryAnswers::schema_cookie)
};

class LibraryMemo {
 public:
  // The answers remembered under `stamp`, or none.
  const LibraryAnswers* Lookup(const kobo::LibraryStamp& stamp) const;
  // Keeps `answers`, read while the library's stamp stayed `stamp`.
  const LibraryAnswers& Remember(LibraryAnswers answers, const kobo::LibraryStamp& stamp);
  // Keeps `answers`, read while the library changed: no stamp finds them,
  // but a watch may show that their highlights still hold.
  const LibraryAnswers& Keep(LibraryAnswers answers);
  // The answers last remembered or kept, whatever the stamp now.
  const LibraryAnswers* Latest() const { return answers_ ? &*answers_ : nullptr; }
  // Hands the latest answers over to be brought up to date, rather than
  // copied; the memo keeps none until they are remembered or kept again.
  std::optional<LibraryAnswers> TakeLatest();
  // The watch over the latest answers' highlights, until they are replaced.
  void Watch(HighlightWatch watch) { watch_ = std::move(watch); }
  const HighlightWatch* watch() const { return watch_ ? &*watch_ : nullptr; }
  // Drops the answers and the watch: the library may have changed in a way
  // no stamp shows (its storage left and came back).
  void Forget();

 private:
  std::optional<LibraryAnswers> answers_;
  kobo::LibraryStamp stamp_{};
  bool stamped_ = false;
  std::optional<HighlightWatch> watch_;
};

}  // namespace bindle::sync
