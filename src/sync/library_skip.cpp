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

// A full read's order: most recently read first, and books read equally
// recently in the order of their ids (the highlighted ids query walks an
// index on them).
bool ListedBefore(const kobo::Book& a, const kobo::Book& b) {
  return a.last_read != b.last_read ? a.last_read > b.last_read : a.id < b.id;
}

// Books read again one by one into their places; past this many, all of
// them are read and sorted again.
constexpr std::size_t kMostBooksPlaced = 64;

// Every book of `answers` read again from content, each with its summary,
// in a full read's order (QueryBooksOf keeps the order of equally recent
// ids as given). The ids that are no book of the user's now stay unlisted.
Result<LibraryAnswers> RelistAll(kobo::Database& db, kobo::LibraryGate& gate, const LibraryAnswers& answers) {
  std::unordered_map<std::string_view, std::optional<HighlightSummary>> summaries;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < answers.books.size(); ++i) {
    summaries.emplace(answers.books[i].id, answers.highlights[i]);
    ids.push_back(answers.books[i].id);
  }
  for (const auto& [id, summary] : *answers.unlisted) {
    summaries.emplace(id, summary);
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  LibraryAnswers relisted;
  relisted.schema_cookie = answers.schema_cookie;
  ASSIGN_OR_RETURN(relisted.books, InOneRead<std::vector<kobo::Book>>(db, gate, [&] {
                     return kobo::QueryBooksOf(db, ids);
                   }));
  for (const kobo::Book& book : relisted.books) {
    auto found = summaries.find(book.id);
    relisted.highlights.push_back(found != summaries.end() ? found->second : std::nullopt);
    if (found != summaries.end()) summaries.erase(found);
  }
  relisted.unlisted.emplace();
  for (const auto& [id, summary] : summaries) {
    if (summary) relisted.unlisted->emplace_back(std::string(id), *summary);
  }
  return relisted;
}

// The ids of the rows on the pages written whose values may have changed
// since their books were read: all but those whose every row carries the
// values last read with its book.
std::unordered_set<std::string_view> MayHaveChanged(const std::vector<kobo::LeafRow>& written,
                                                    const LibraryAnswers& answers) {
  std::unordered_set<std::string_view> changed;
  for (const kobo::LeafRow& row : written) {
    const auto known = answers.book_values.find(row.key);
    if (!row.values || known == answers.book_values.end() || *row.values != known->second) changed.insert(row.key);
  }
  return changed;
}

struct FreshRows {
  std::vector<kobo::Book> books;
  std::vector<std::pair<std::string, std::string>> values;
};

// `answers` brought up to date: the rows of the ids among `written` (every
// id's when none) that may have changed read again from content and put in
// their places, each with the summary it had; the other books stay as they
// were, in place. An id that is no book of the user's now is unlisted, one
// that became a book is listed.
Result<LibraryAnswers> RelistBooks(kobo::Database& db, kobo::LibraryGate& gate, LibraryAnswers answers,
                                   const std::optional<std::vector<kobo::LeafRow>>& written) {
  if (!written) return RelistAll(db, gate, answers);
  const std::unordered_set<std::string_view> changed = MayHaveChanged(*written, answers);
  std::unordered_set<std::string> reread;
  for (const kobo::Book& book : answers.books) {
    if (changed.contains(book.id)) reread.insert(book.id);
  }
  for (const auto& [id, summary] : *answers.unlisted) {
    if (changed.contains(id)) reread.insert(id);
  }
  if (reread.empty()) return answers;
  if (reread.size() > kMostBooksPlaced) return RelistAll(db, gate, answers);
  const std::vector<std::string> ids(reread.begin(), reread.end());
  ASSIGN_OR_RETURN(FreshRows rows, InOneRead<FreshRows>(db, gate, [&]() -> Result<FreshRows> {
                     ASSIGN_OR_RETURN(std::vector<kobo::Book> books, kobo::QueryBooksOf(db, ids));
                     ASSIGN_OR_RETURN(auto values, kobo::QueryBookValues(db, ids));
                     return FreshRows{std::move(books), std::move(values)};
                   }));
  std::vector<kobo::Book>& fresh = rows.books;
  for (const std::string& id : ids) answers.book_values.erase(id);
  for (auto& [id, values] : rows.values) answers.book_values.insert_or_assign(std::move(id), std::move(values));

  // The summaries of the ids read again, taken out of the answers; the
  // books kept stay in order, and in the memory they had.
  std::unordered_map<std::string, std::optional<HighlightSummary>> summaries;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < answers.books.size(); ++i) {
    if (reread.contains(answers.books[i].id)) {
      summaries.emplace(std::move(answers.books[i].id), answers.highlights[i]);
      continue;
    }
    if (kept != i) {
      answers.books[kept] = std::move(answers.books[i]);
      answers.highlights[kept] = answers.highlights[i];
    }
    ++kept;
  }
  answers.books.resize(kept);
  answers.highlights.resize(kept);
  std::erase_if(*answers.unlisted, [&](auto& entry) {
    if (!reread.contains(entry.first)) return false;
    summaries.emplace(std::move(entry.first), entry.second);
    return true;
  });

  for (kobo::Book& book : fresh) {
    auto found = summaries.find(book.id);
    const std::optional<HighlightSummary> summary = found != summaries.end() ? found->second : std::nullopt;
    if (found != summaries.end()) summaries.erase(found);
    const auto at = std::upper_bound(answers.books.begin(), answers.books.end(), book, ListedBefore);
    answers.highlights.insert(answers.highlights.begin() + (at - answers.books.begin()), summary);
    answers.books.insert(at, std::move(book));
  }
  for (auto& [id, summary] : summaries) {
    if (summary) answers.unlisted->emplace_back(id, *summary);
  }
  return answers;
}

}  // namespace

const LibraryAnswers* ReuseHighlights(LibraryMemo& memo, kobo::Database& db, kobo::LibraryGate& gate,
                                      const kobo::LibraryStamp& before, const std::optional<kobo::WalMark>& now) {
  const HighlightWatch* watch = memo.watch();
  const LibraryAnswers* previous = memo.Latest();
  if (!now || watch == nullptr || previous == nullptr || !previous->unlisted) return nullptr;
  const kobo::FrameReport written =
      kobo::ReadFrames(db.path(), watch->mark, *now, watch->pages, watch->schema_cookie);
  if (written.watched_written) return nullptr;
  // The highlights held from the watch's mark to `now`, and with them the
  // pages that hold them and the schema: the next pass looks only at frames
  // after `now`.
  HighlightWatch moved{*now, watch->pages, watch->schema_cookie};
  Result<LibraryAnswers> relisted = RelistBooks(db, gate, std::move(*memo.TakeLatest()), written.rows);
  if (!relisted) return nullptr;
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
  if (pages) memo.Watch({*mark, std::move(*pages), answers->schema_cookie});
}

}  // namespace bindle::sync
