#include "kobo/queries.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>

#include "kobo/columns.h"
#include "kobo/reader.h"
#include "kobo/row_values.h"

namespace bindle::kobo {
namespace {

struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

Result<Statement> Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  Statement owned(stmt);
  if (rc != SQLITE_OK) return SqliteError(db, rc);
  return owned;
}

// Walks the rows, reading each with `read` (a Result<Row>(sqlite3_stmt*)).
// A row that cannot be read fails the walk under `scan_context`; an error
// that ends the walk itself is handed back as the database layer gave it.
template <class Row, class ReadRow>
Result<std::vector<Row>> CollectRows(sqlite3* db, sqlite3_stmt* stmt, std::string_view scan_context,
                                     ReadRow read) {
  std::vector<Row> rows;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return SqliteError(db, rc);
    Result<Row> row = read(stmt);
    if (!row) return Error::Wrap(scan_context, std::move(row).error());
    rows.push_back(std::move(*row));
  }
}

// The colour code of a highlight that names none; MapColor calls it
// "default", as every highlight of firmware without a Color column.
constexpr std::int32_t kNoColor = -1;

// The highlights query for firmware whose Bookmark table has no Color column
// (4.38 and older): kHighlightsQuery with the colour read as kNoColor, made
// from it so the two cannot drift apart.
constexpr std::string_view kColorColumn = "T.Color AS color";
static_assert(kHighlightsQuery.find(kColorColumn) != std::string_view::npos,
              "kHighlightsQuery reads the colour column");

std::string HighlightsQueryWithoutColor() {
  std::string query(kHighlightsQuery);
  query.replace(query.find(kColorColumn), kColorColumn.size(), "-1 AS color");
  return query;
}

// A sideloaded file without title metadata leaves the title empty; its file
// name keeps two such books apart on the service and names them to the user:
// "file:///mnt/onboard/Books/My Novel.kepub.epub" gives "My Novel". The
// content id holds the path as it is on the storage, not percent-encoded.
// Any other content id gives no name.
std::string TitleFromFile(std::string_view content_id) {
  constexpr std::string_view kFileScheme = "file://";
  if (!content_id.starts_with(kFileScheme)) return {};
  std::string_view name = content_id.substr(content_id.rfind('/') + 1);
  // A dot that begins the name starts no extension.
  auto dropExtension = [&name] {
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  };
  dropExtension();
  // The device's own EPUB variant is named ".kepub.epub": both parts are the type.
  if (name.ends_with(".kepub")) dropExtension();
  return std::string(name);
}

// The column's value as the query gave it, before any conversion.
void AppendColumnValue(std::string& out, sqlite3_stmt* stmt, int column) {
  const auto bytes = [&](const void* data) {
    return std::string_view(static_cast<const char*>(data),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  };
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return AppendIntegerValue(out, sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return AppendRealValue(out, sqlite3_column_double(stmt, column));
    case SQLITE_TEXT:
      return AppendTextValue(out, bytes(sqlite3_column_text(stmt, column)));
    case SQLITE_BLOB:
      return AppendBlobValue(out, bytes(sqlite3_column_blob(stmt, column)));
    default:
      return AppendNullValue(out);
  }
}

// The book query with the raw values of kBookColumns after its own
// columns, for the book's print.
constexpr std::string_view kBookQueryFrom = "\n\tFROM\n\t\tcontent";
static_assert(kBookQuery.find(kBookQueryFrom) != std::string_view::npos, "kBookQuery reads content");
constexpr int kBookPrintFirst = 7;  // after the seven ReadBook reads

std::string BookQueryWithValues() {
  std::string query(kBookQuery);
  std::string values;
  for (std::string_view column : kBookColumns) values += std::string(",\n\t\t") + std::string(column);
  query.insert(query.find(kBookQueryFrom), values);
  return query;
}

Result<Book> ReadBook(sqlite3_stmt* stmt) {
  Book book;
  ASSIGN_OR_RETURN(book.id, ColumnText(stmt, 0));
  ASSIGN_OR_RETURN(book.title, ColumnText(stmt, 1));
  if (book.title.empty()) book.title = TitleFromFile(book.id);
  ASSIGN_OR_RETURN(book.author, ColumnText(stmt, 2));
  ASSIGN_OR_RETURN(book.publisher, ColumnText(stmt, 3));
  ASSIGN_OR_RETURN(book.isbn, ColumnText(stmt, 4));
  ASSIGN_OR_RETURN(book.last_read, ColumnText(stmt, 5));
  ASSIGN_OR_RETURN(book.source, ColumnText(stmt, 6));
  std::string values;
  for (int i = 0; i < static_cast<int>(kBookColumns.size()); ++i) {
    AppendColumnValue(values, stmt, kBookPrintFirst + i);
  }
  book.row_print = PrintOf(values);
  return book;
}

bool IsNull(sqlite3_stmt* stmt, int column) { return sqlite3_column_type(stmt, column) == SQLITE_NULL; }

// A NULL colour or creation date costs that field, not the book: it reads as
// no colour, or as the empty date that the upload sends as 0. Failing the
// row would fail the book on every pass, its good highlights with it.
Result<Highlight> ReadHighlight(sqlite3_stmt* stmt) {
  Highlight highlight;
  ASSIGN_OR_RETURN(highlight.text, ColumnText(stmt, 0));
  if (IsNull(stmt, 1)) {
    highlight.color = kNoColor;
  } else {
    ASSIGN_OR_RETURN(highlight.color, ColumnInt32(stmt, 1));
  }
  if (!IsNull(stmt, 2)) {
    ASSIGN_OR_RETURN(highlight.date_created, ColumnText(stmt, 2));
  }
  ASSIGN_OR_RETURN(highlight.annotation, ColumnText(stmt, 3));
  return highlight;
}

// Firmware 4.38 databases have no Bookmark.Color, which the highlights
// query names; the library is never altered, so they get a variant that
// names no colour. Any failure here is left for the query itself to report.
bool HasColorColumn(sqlite3* db) {
  Result<Statement> columns = Prepare(db, "SELECT name FROM pragma_table_info('Bookmark')");
  if (!columns) return true;
  bool has_table = false;
  bool has_color = false;
  while (sqlite3_step(columns->get()) == SQLITE_ROW) {
    has_table = true;
    const unsigned char* name = sqlite3_column_text(columns->get(), 0);
    if (name != nullptr && sqlite3_stricmp(reinterpret_cast<const char*>(name), "Color") == 0) has_color = true;
  }
  return !has_table || has_color;
}

// Most recently read first, as text; books never read (empty) last; books
// read at the same time in the order found. The positions are sorted, then
// the books moved along the permutation's cycles: sorting the books
// themselves stably would take a buffer of half of them, the largest single
// allocation of a pass that lists a large library.
void SortByLastRead(std::vector<Book>& books) {
  std::vector<std::uint32_t> from(books.size());  // from[i]: the book that goes to position i
  std::iota(from.begin(), from.end(), std::uint32_t{0});
  std::sort(from.begin(), from.end(), [&books](std::uint32_t a, std::uint32_t b) {
    int order = books[a].last_read.compare(books[b].last_read);
    return order != 0 ? order > 0 : a < b;
  });
  for (std::uint32_t start = 0; start < from.size(); ++start) {
    if (from[start] == start) continue;
    Book held = std::move(books[start]);
    std::uint32_t at = start;
    while (from[at] != start) {
      std::uint32_t next = from[at];
      books[at] = std::move(books[next]);
      from[at] = at;
      at = next;
    }
    books[at] = std::move(held);
    from[at] = at;
  }
}

// The book rows of the content ids that have a visible highlight, kept when
// they are books of the user's, most recently read first.
Result<std::vector<Book>> ListBooks(sqlite3* handle, sqlite3_stmt* book, const std::vector<std::string>& highlighted) {
  std::vector<Book> books;
  // One row per content id: the list takes no more room than it needs.
  books.reserve(highlighted.size());
  for (const std::string& id : highlighted) {
    sqlite3_reset(book);
    int rc = sqlite3_bind_text(book, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) return SqliteError(handle, rc);
    ASSIGN_OR_RETURN(std::vector<Book> found, CollectRows<Book>(handle, book, "scan book", ReadBook));
    for (Book& b : found) books.push_back(std::move(b));
  }
  SortByLastRead(books);
  return books;
}

}  // namespace

Result<std::vector<Book>> QueryBooks(Database& db) {
  // The book statement first: a library without a content table says so.
  Result<Statement> book = Prepare(db.handle(), BookQueryWithValues());
  if (!book) return Error::Wrap("query books", std::move(book).error());
  Result<Statement> ids = Prepare(db.handle(), kHighlightedIdsQuery);
  if (!ids) return Error::Wrap("query books", std::move(ids).error());
  ASSIGN_OR_RETURN(std::vector<std::string> highlighted,
                   CollectRows<std::string>(db.handle(), ids->get(), "scan book", [](sqlite3_stmt* stmt) {
                     return ColumnText(stmt, 0);
                   }));
  return ListBooks(db.handle(), book->get(), highlighted);
}

Result<std::vector<Book>> QueryBooksOf(Database& db, const std::vector<std::string>& highlighted) {
  Result<Statement> book = Prepare(db.handle(), BookQueryWithValues());
  if (!book) return Error::Wrap("query books", std::move(book).error());
  return ListBooks(db.handle(), book->get(), highlighted);
}

Status ForEachHighlightDate(Database& db,
                            const std::function<void(std::string_view content_id, std::string_view date)>& visit) {
  Result<Statement> stmt = Prepare(db.handle(), kHighlightDatesQuery);
  if (!stmt) return Error::Wrap("query highlight dates", std::move(stmt).error());
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return OkStatus();
    if (rc != SQLITE_ROW) return SqliteError(db.handle(), rc);
    ASSIGN_OR_RETURN(std::string id, ColumnText(stmt->get(), 0));
    std::string date;
    if (!IsNull(stmt->get(), 1)) {
      ASSIGN_OR_RETURN(date, ColumnText(stmt->get(), 1));
    }
    visit(id, date);
  }
}

Result<std::vector<Highlight>> QueryHighlights(Database& db, std::string_view content_id) {
  // Checked here rather than on opening: opening never reads the file, and a
  // library that is not a database must still fail in the queries.
  if (db.color_column_ < 0) db.color_column_ = HasColorColumn(db.handle()) ? 1 : 0;
  if (db.highlights_ == nullptr) {
    Result<Statement> stmt =
        Prepare(db.handle(), db.color_column_ == 1 ? std::string(kHighlightsQuery) : HighlightsQueryWithoutColor());
    if (!stmt) return Error::Wrap("query highlights", std::move(stmt).error());
    db.highlights_ = stmt->release();
  }
  sqlite3_stmt* stmt = db.highlights_;
  // Reset on every way out: a walk that stopped early would otherwise keep
  // its read transaction open until the next book.
  struct ResetAfter {
    sqlite3_stmt* stmt;
    ~ResetAfter() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  } reset{stmt};
  // A null pointer would bind NULL, not the empty text.
  const char* id = content_id.data() != nullptr ? content_id.data() : "";
  int rc = sqlite3_bind_text(stmt, 1, id, static_cast<int>(content_id.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return Error::Wrap("query highlights", SqliteError(db.handle(), rc));
  return CollectRows<Highlight>(db.handle(), stmt, "scan highlight", ReadHighlight);
}

}  // namespace bindle::kobo
