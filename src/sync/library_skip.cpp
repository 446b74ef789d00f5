#include "sync/library_skip.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace bindle::sync {
namespace {

// Runs `query` in one read through the gate; the read's descriptors are
// closed and the gate left on every way out.
template <class T, class Query>
Result<T> InOneRead(kobo::Database& db, kobo::LibraryGate& gate, Query query) {
  RETURN_IF_ERROR(gate.Enter(db));
  struct LeaveAfter {
    kobo::Database& db;
    kobo::LibraryGate& gate;
    ~LeaveAfter() {
      if (db.reading()) (void)db.EndRead();
      gate.Leave();
    }
  } leave{db, gate};
  RETURN_IF_ERROR(db.BeginRead());
  Result<T> got = query();
  // A read that did not stand (the library was opened while read by hand)
  // answered nothing.
  RETURN_IF_ERROR(db.EndRead());
  return got;
}

// `previous`'s books listed again, each with its summary: the rows of the
// ids among `written` read again from content (every id's when none), the
// others as `previous` has them. The ids that are no book of the user's now
// stay unlisted.
Result<LibraryAnswers> RelistBooks(kobo::Database& db, kobo::LibraryGate& gate, const LibraryAnswers& previous,
                                   const std::optional<std::vector<std::string>>& written) {
  std::unordered_map<std::string_view, std::optional<HighlightSummary>> summaries;
  for (std::size_t i = 0; i < previous.books.size(); ++i) summaries.emplace(previous.books[i].id, previous.highlights[i]);
  for (const auto& [id, summary] : *previous.unlisted) summaries.emplace(id, summary);
  std::unordered_set<std::string_view> reread;
  if (written) {
    for (const std::string& key : *written) {
      if (summaries.contains(key)) reread.insert(key);
    }
  } else {
    for (const auto& [id, summary] : summaries) reread.insert(id);
  }

  std::vector<kobo::Book> books;
  if (!reread.empty()) {
    std::vector<std::string> ids(reread.begin(), reread.end());
    ASSIGN_OR_RETURN(books, InOneRead<std::vector<kobo::Book>>(db, gate, [&] { return kobo::QueryBooksOf(db, ids); }));
  }
  for (const kobo::Book& book : previous.books) {
    if (!reread.contains(book.id)) books.push_back(book);
  }
  // The order a full read gives: most recently read first, and books read
  // equally recently in the order of their ids (the highlighted ids query
  // walks an index on them).
  std::sort(books.begin(), books.end(), [](const kobo::Book& a, const kobo::Book& b) {
    return a.last_read != b.last_read ? a.last_read > b.last_read : a.id < b.id;
  });

  LibraryAnswers answers;
  answers.books = std::move(books);
  for (const kobo::Book& book : answers.books) {
    auto found = summaries.find(book.id);
    answers.highlights.push_back(found != summaries.end() ? found->second : std::nullopt);
    if (found != summaries.end()) summaries.erase(found);
  }
  answers.unlisted.emplace();
  for (const auto& [id, summary] : summaries) {
    if (summary) answers.unlisted->emplace_back(std::string(id), *summary);
  }
  return answers;
}

}  // namespace

const LibraryAnswers* ReuseHighlights(LibraryMemo& memo, kobo::Database& db, kobo::LibraryGate& gate,
                                      const kobo::LibraryStamp& before, const std::optional<kobo::WalMark>& now) {
  const HighlightWatch* watch = memo.watch();
  const LibraryAnswers* previous = memo.Latest();
  if (!now || watch == nullptr || previous == nullptr || !previous->unlisted) return nullptr;
  const kobo::FrameReport written = kobo::ReadFrames(db.path(), watch->mark, *now, watch->pages);
  if (written.watched_written) return nullptr;
  Result<LibraryAnswers> relisted = RelistBooks(db, gate, *previous, written.row_keys);
  if (!relisted) return nullptr;
  // The highlights held from the watch's mark to `now`, and with them the
  // pages that hold them: the next pass looks only at frames after `now`.
  HighlightWatch moved{*now, watch->pages};
  memo.Watch(std::move(moved));
  Result<kobo::LibraryStamp> after = kobo::StampLibrary(db.path());
  if (after && *after == before) return &memo.Remember(std::move(*relisted), before);
  return &memo.Keep(std::move(*relisted));
}

void WatchHighlights(LibraryMemo& memo, kobo::Database& db, kobo::LibraryGate& gate,
                     const std::optional<kobo::WalMark>& mark) {
  const LibraryAnswers* answers = memo.Latest();
  if (!mark || answers == nullptr || !answers->unlisted) return;
  Result<kobo::WatchedPages> pages =
      InOneRead<kobo::WatchedPages>(db, gate, [&] { return kobo::ListWatchedPages(db); });
  if (pages) memo.Watch({*mark, std::move(*pages)});
}

}  // namespace bindle::sync
