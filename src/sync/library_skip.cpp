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
Result<LibraryAnswers> RelistAll(const OpenLibrary& open, kobo::LibraryGate& gate, const LibraryAnswers& answers) {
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
  relisted.listing = NewListing();
  ASSIGN_OR_RETURN(kobo::Database * db, open());
  ASSIGN_OR_RETURN(relisted.books, InOneRead<std::vector<kobo::Book>>(*db, gate, [&] {
                     return kobo::QueryBooksOf(*db, ids);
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

// The print of each key's row on the pages written; none for a key whose
// rows there cannot all be printed alike.
std::unordered_map<std::string_view, std::optional<std::uint64_t>> WrittenPrints(
    const std::vector<kobo::LeafRow>& written) {
  std::unordered_map<std::string_view, std::optional<std::uint64_t>> prints;
  for (const kobo::LeafRow& row : written) {
    auto [at, first] = prints.emplace(row.key, row.print);
    if (!first && at->second != row.print) at->second.reset();
  }
  return prints;
}

// `answers` brought up to date: the rows of the ids among `written` (every
// id's when none) that may have changed read again from content and put in
// their places, each with the summary it had; the other books stay as they
// were, in place. An id that is no book of the user's now is unlisted, one
// that became a book is listed.
Result<LibraryAnswers> RelistBooks(const OpenLibrary& open, kobo::LibraryGate& gate, LibraryAnswers answers,
                                   const std::optional<std::vector<kobo::LeafRow>>& written) {
  if (!written) return RelistAll(open, gate, answers);
  // A book whose row shows the print it was read with gives the same book:
  // only the others on the pages written are read again.
  const std::unordered_map<std::string_view, std::optional<std::uint64_t>> prints = WrittenPrints(*written);
  std::unordered_set<std::string> reread;
  for (const kobo::Book& book : answers.books) {
    const auto found = prints.find(book.id);
    if (found != prints.end() && (!found->second || found->second != book.row_print)) reread.insert(book.id);
  }
  for (const auto& [id, summary] : *answers.unlisted) {
    if (prints.contains(id)) reread.insert(id);
  }
  if (reread.empty()) return answers;
  if (reread.size() > kMostBooksPlaced) return RelistAll(open, gate, answers);
  ASSIGN_OR_RETURN(kobo::Database * db, open());
  ASSIGN_OR_RETURN(std::vector<kobo::Book> fresh, InOneRead<std::vector<kobo::Book>>(*db, gate, [&] {
                     return kobo::QueryBooksOf(*db, std::vector<std::string>(reread.begin(), reread.end()));
                   }));
  answers.listing = NewListing();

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

const LibraryAnswers* ReuseHighlights(LibraryMemo& memo, const std::string& library, const OpenLibrary& open,
                                      kobo::LibraryGate& gate, const kobo::LibraryStamp& before,
                                      const std::optional<kobo::WalMark>& now) {
  const HighlightWatch* watch = memo.watch();
  const LibraryAnswers* previous = memo.Latest();
  if (!now || watch == nullptr || previous == nullptr || !previous->unlisted) return nullptr;
  const kobo::FrameReport written =
      kobo::ReadFrames(library, watch->mark, *now, watch->pages, watch->schema_cookie);
  if (written.watched_written) return nullptr;
  // The highlights held from the watch's mark to `now`, and with them the
  // pages that hold them and the schema: the next pass looks only at frames
  // after `now`.
  HighlightWatch moved{*now, watch->pages, watch->schema_cookie};
  Result<LibraryAnswers> relisted = RelistBooks(open, gate, std::move(*memo.TakeLatest()), written.rows);
  if (!relisted) return nullptr;
  memo.Watch(std::move(moved));
  Result<kobo::LibraryStamp> after = kobo::StampLibrary(library);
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
