#include "sync/library_skip.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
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

// `previous`'s books listed again from their rows of content, each with its
// summary; the ids that are no book of the user's now stay unlisted.
Result<LibraryAnswers> RelistBooks(kobo::Database& db, kobo::LibraryGate& gate, const LibraryAnswers& previous) {
  std::unordered_map<std::string_view, std::optional<HighlightSummary>> summaries;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < previous.books.size(); ++i) {
    summaries.emplace(previous.books[i].id, previous.highlights[i]);
    ids.push_back(previous.books[i].id);
  }
  for (const auto& [id, summary] : *previous.unlisted) {
    summaries.emplace(id, summary);
    ids.push_back(id);
  }
  // The order the ids query gives them in (its index's), so that books read
  // equally recently keep the order a full read gives them.
  std::sort(ids.begin(), ids.end());
  ASSIGN_OR_RETURN(std::vector<kobo::Book> books, InOneRead<std::vector<kobo::Book>>(db, gate, [&] {
                     return kobo::QueryBooksOf(db, ids);
                   }));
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
  if (kobo::HighlightsMayHaveChanged(db.path(), watch->mark, *now, watch->pages)) return nullptr;
  Result<LibraryAnswers> relisted = RelistBooks(db, gate, *previous);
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
  Result<kobo::HighlightPages> pages =
      InOneRead<kobo::HighlightPages>(db, gate, [&] { return kobo::ListHighlightPages(db); });
  if (pages) memo.Watch({*mark, std::move(*pages)});
}

}  // namespace bindle::sync
