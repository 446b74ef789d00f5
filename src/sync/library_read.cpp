#include "sync/library_read.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kobo/wal_watch.h"
#include "sync/annotations.h"
#include "sync/timestamp.h"

namespace bindle::sync {
namespace {

// How often a read done by hand (nobody had the library open) is tried again
// when the e-reader's software opened the library meanwhile, whether the read
// failed or not.
constexpr int kReadAttempts = 3;

// One read through the gate: entered for the read's length, and the
// database's descriptors closed on every way out.
class GatedRead {
 public:
  GatedRead(kobo::Database& db, kobo::LibraryGate& gate, ReadFigures* figures)
      : db_(db), gate_(gate), figures_(figures) {}
  ~GatedRead() { (void)End(); }

  Status Begin() {
    RETURN_IF_ERROR(gate_.Enter(db_));
    entered_ = true;
    if (Status began = db_.BeginRead(); !began) {
      (void)End();
      return Error::Wrap("read kobo database", std::move(began).error());
    }
    return OkStatus();
  }

  // The read's outcome: an error when it must be read again.
  Status End() {
    Status ended = OkStatus();
    if (db_.reading()) {
      if (figures_ != nullptr) figures_->longest_hold = std::max(figures_->longest_hold, db_.held());
      ended = db_.EndRead();
    }
    if (entered_) gate_.Leave();
    entered_ = false;
    return ended;
  }

 private:
  kobo::Database& db_;
  kobo::LibraryGate& gate_;
  ReadFigures* figures_;
  bool entered_ = false;
};

// Fills every book's summary from one walk over the Bookmark table; false
// when the walk failed, with no summary filled.
bool SummarizeAll(kobo::Database& db, LibraryAnswers& answers) {
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < answers.books.size(); ++i) index.emplace(answers.books[i].id, i);
  std::vector<HighlightSummary> sums(answers.books.size());
  std::unordered_map<std::string, HighlightSummary> unlisted;
  Status walked = kobo::ForEachHighlightDate(db, [&](std::string_view id, std::string_view date) {
    auto found = index.find(id);
    HighlightSummary& sum = found != index.end() ? sums[found->second] : unlisted[std::string(id)];
    ++sum.count;
    sum.newest = std::max(sum.newest, ParseTimestamp(date));
  });
  if (!walked) return false;
  for (std::size_t i = 0; i < sums.size(); ++i) answers.highlights[i] = sums[i];
  answers.unlisted.emplace(unlisted.begin(), unlisted.end());
  return true;
}

}  // namespace

HighlightSummary Summarize(const std::vector<kobo::Highlight>& highlights) {
  return {static_cast<std::int32_t>(highlights.size()), ParseHighlightTimestamp(highlights)};
}

tl::expected<LibraryAnswers, LibraryReadFailure> ReadLibrary(kobo::Database& db, kobo::LibraryGate& gate,
                                                              std::chrono::steady_clock::duration max_hold,
                                                              ReadFigures* figures) {
  Error last(ErrorCode::kIo, "no read");
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    GatedRead read(db, gate, figures);
    if (Status began = read.Begin(); !began) {
      return tl::unexpected(LibraryReadFailure{PassEnd::kCopyDatabaseFailed, std::move(began).error()});
    }
    // What a later pass's look at the -wal compares page 1 with.
    Result<std::uint32_t> schema_cookie = kobo::SchemaCookie(db);
    Result<std::vector<kobo::Book>> books = kobo::QueryBooks(db);
    if (!books) {
      Status ended = read.End();
      if (Status gone = gate.Check(); !gone) {
        return tl::unexpected(LibraryReadFailure{PassEnd::kCopyDatabaseFailed, std::move(gone).error()});
      }
      // A read that did not stand may have failed on a library that changed
      // under it: read again, as for any other read that did not stand.
      if (!ended) {
        last = std::move(ended).error();
        continue;
      }
      return tl::unexpected(LibraryReadFailure{PassEnd::kQueryBooksFailed, std::move(books).error()});
    }
    LibraryAnswers answers;
    answers.listing = NewListing();
    answers.books = std::move(*books);
    if (schema_cookie) answers.schema_cookie = *schema_cookie;
    answers.highlights.resize(answers.books.size());
    bool stood = true;
    // Every book's summary in one walk over the Bookmark table, in a read of
    // its own when the books took long; each book one at a time if the walk
    // fails (its errors then show for the book that has them).
    if (db.held() > max_hold) {
      if (Status ended = read.End(); !ended) {
        last = std::move(ended).error();
        continue;
      }
      if (Status began = read.Begin(); !began) {
        return tl::unexpected(LibraryReadFailure{PassEnd::kCopyDatabaseFailed, std::move(began).error()});
      }
    }
    bool summed = SummarizeAll(db, answers);
    for (std::size_t i = 0; i < answers.books.size() && stood && !summed; ++i) {
      if (db.held() > max_hold) {
        // Only between books: each book's summary comes from one state.
        if (Status ended = read.End(); !ended) {
          last = std::move(ended).error();
          stood = false;
          break;
        }
        if (Status began = read.Begin(); !began) break;  // the rest are read again book by book
      }
      Result<std::vector<kobo::Highlight>> highlights = kobo::QueryHighlights(db, answers.books[i].id);
      if (highlights) answers.highlights[i] = Summarize(*highlights);
    }
    if (stood) {
      if (Status ended = read.End(); !ended) {
        last = std::move(ended).error();
        stood = false;
      }
    }
    if (stood) return answers;
  }
  return tl::unexpected(LibraryReadFailure{PassEnd::kCopyDatabaseFailed, Error::Wrap("read kobo database", last)});
}

Result<std::vector<kobo::Highlight>> ReadBookHighlights(kobo::Database& db, kobo::LibraryGate& gate,
                                                        std::string_view content_id) {
  Error last(ErrorCode::kIo, "no read");
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    GatedRead read(db, gate, nullptr);
    RETURN_IF_ERROR(read.Begin());
    Result<std::vector<kobo::Highlight>> highlights = kobo::QueryHighlights(db, content_id);
    Status ended = read.End();
    RETURN_IF_ERROR(gate.Check());
    // Whatever it gave, a read that did not stand is read again.
    if (ended) return highlights;
    last = std::move(ended).error();
  }
  return Error::Wrap("read kobo database", last);
}

}  // namespace bindle::sync
