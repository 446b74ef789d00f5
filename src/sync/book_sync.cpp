// Book synchronisation: the change test, the choice of title and authors,
// the upload and the book's sync record.
#include <utility>

#include "sync/annotations.h"
#include "sync/library_read.h"
#include "sync/service.h"
#include "sync/text.h"

namespace bindle::sync {
namespace {

// The e-reader's text may hold invalid UTF-8, which the store cannot encode;
// the service would receive U+FFFD for it anyway.
std::vector<std::string> KoboAuthors(const kobo::Book& book) {
  std::vector<std::string> authors = SplitAuthors(book.author);
  for (std::string& name : authors) name = ReplaceInvalidUtf8(name);
  return authors;
}

std::vector<std::string> AuthorsOf(const BookState& record) {
  return {record.authors().begin(), record.authors().end()};
}

}  // namespace

Result<Service::BookSynced> Service::SyncBook(std::unique_ptr<kobo::Database>& db, std::string_view access_token,
                                              const kobo::Book& book, const std::optional<HighlightSummary>& known,
                                              bool checked) {
  auto upToDate = [&](const HighlightSummary& summary) {
    std::shared_ptr<const BookState> stored = state_.GetBookState(book.id);
    return stored && stored->last_highlight_ts() == summary.newest && stored->highlight_count() == summary.count;
  };
  if (known && (known->count == 0 || checked || upToDate(*known))) {
    if (known->count != 0) log_.Info("book already up-to-date", {logging::String("title", book.title)});
    return BookSynced::kAsRecorded;
  }

  // The upload carries the highlights themselves, read now in a short read
  // of their own; the library is closed again before any request.
  heap_to_release_ = true;
  if (!db) {
    Result<std::unique_ptr<kobo::Database>> opened = kobo::OpenDatabase(options_.kobo_database_path, clock_);
    if (!opened) return Error::Wrap("query highlights", std::move(opened).error());
    db = std::move(*opened);
  }
  Result<std::vector<kobo::Highlight>> read = ReadBookHighlights(*db, gate_, book.id);
  if (!read) return Error::Wrap("query highlights", std::move(read).error());
  std::vector<kobo::Highlight> highlights = std::move(*read);
  // From the state this read held, which may be later than the summary's.
  const HighlightSummary summary = Summarize(highlights);
  if (summary.count == 0) return BookSynced::kUpToDate;
  if (upToDate(summary)) {
    log_.Info("book already up-to-date", {logging::String("title", book.title)});
    return BookSynced::kUpToDate;
  }
  // A copy: the stored record is shared with the web interface's readers.
  // Letting go of it at once lets the save below free the book map it
  // belongs to instead of holding it beside the new one.
  std::optional<BookState> record;
  if (std::shared_ptr<const BookState> stored = state_.GetBookState(book.id)) record = *stored;

  ASSIGN_OR_RETURN(graphql::BookFilter filter, ResolveBookFilter(access_token, book, record));
  std::vector<graphql::CreateBookAnnotation> annotations = BuildAnnotations(highlights);
  if (Result<graphql::CreatedBook> created = client_.CreateBook(access_token, filter, annotations); !created) {
    return Error::Wrap("create book", std::move(created).error());
  }
  log_.Info("book created", {logging::String("title", book.title)});

  BookState uploaded;
  uploaded.set_last_highlight_ts(summary.newest);
  uploaded.set_highlight_count(summary.count);
  if (record && !record->title().empty()) {
    uploaded.set_title(record->title());
    *uploaded.mutable_authors() = record->authors();
    uploaded.set_cached_at_ts(record->cached_at_ts());
  } else {
    uploaded.set_title(ReplaceInvalidUtf8(book.title));
    for (std::string& name : KoboAuthors(book)) uploaded.add_authors(std::move(name));
  }
  RETURN_IF_ERROR(state_.SetBookState(book.id, uploaded, state::BookSave::kBatched));
  return BookSynced::kSent;
}

Result<graphql::BookFilter> Service::ResolveBookFilter(std::string_view access_token, const kobo::Book& book,
                                                       std::optional<BookState>& record) {
  // A stored title never expires: no request once a book has one.
  if (record && !record->title().empty()) {
    return graphql::BookFilter{record->title(), AuthorsOf(*record), book.isbn};
  }

  graphql::BookFilter fallback{ReplaceInvalidUtf8(book.title), KoboAuthors(book), book.isbn};
  Result<std::optional<graphql::ResolvedBook>> resolved = client_.ResolveBook(access_token, fallback);
  // A refused token is no reason to send the e-reader's data instead: the
  // upload would be refused too.
  if (!resolved && resolved.error().code() == ErrorCode::kUnauthenticated) {
    return Error::Wrap("resolve book", std::move(resolved).error());
  }
  if (!resolved) {
    log_.Warn("resolveBook failed, using kobo data",
              {logging::String("title", book.title), logging::Err(resolved.error())});
    return fallback;
  }
  if (!resolved->has_value()) {
    log_.Info("book not resolved, using kobo data", {logging::String("title", book.title)});
    return fallback;
  }
  const graphql::ResolvedBook& found = **resolved;

  // Cache the answer on the currently stored record so that an upload that
  // fails next does not cost another resolution.
  BookState cached;
  if (std::shared_ptr<const BookState> stored = state_.GetBookState(book.id)) cached = *stored;
  cached.set_title(found.title);
  cached.clear_authors();
  for (const std::string& name : found.authors) cached.add_authors(name);
  cached.set_cached_at_ts(UnixNow());
  if (Status saved = state_.SetBookState(book.id, cached, state::BookSave::kBatched); !saved) {
    log_.Error("failed to cache book resolution", {logging::Err(saved.error())});
  }
  record = std::move(cached);
  return graphql::BookFilter{found.title, found.authors, book.isbn};
}

}  // namespace bindle::sync
