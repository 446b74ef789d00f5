/*
 * Pins down how books and highlights are read out of a SQLite library, from the query texts to the
 * conversion of single columns. Most tests fill a temporary library through LibraryTest's builder,
 * close it, reopen it with OpenDatabase inside a read, and compare what QueryBooks and
 * QueryHighlights return. The InPlace tests skip the builder and open files that are damaged,
 * empty or absent, to fix where the failure shows and how it is worded. The Columns tests run
 * ColumnText and ColumnInt32 on literals selected from an in-memory database. The order is the
 * same throughout: the builder must be closed before the library is read, and rows are added
 * before that.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <map>
#include <set>

#include "kobo/columns.h"
#include "kobo/fixture/kobo_fixture.h"
#include "kobo/queries.h"
#include "kobo/reader.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace bindle::kobo {
namespace {

using fixture::BookmarkRow;
using fixture::BookRow;
using fixture::ColorColumn;
using fixture::LibraryBuilder;
using support::ReadFile;
using support::TempDir;
using support::WriteFile;

// Written out independently of the code's own literal, tabs and all.
constexpr std::string_view kExpectedHighlightsQuery =
    "\n"
    "\tSELECT\n"
    "\t\tT.Text AS text,\n"
    "\t\tT.Color AS color,\n"
    "\t\tT.DateCreated AS dateCreated,\n"
    "\t\tIFNULL(T.Annotation, '') AS annotation\n"
    "\tFROM content AS B\n"
    "\tJOIN bookmark AS T ON B.ContentID = T.VolumeID\n"
    "\tWHERE T.Text != '' AND T.Hidden IN ('false', 0) AND B.ContentID = ?\n"
    "\tORDER BY T.ChapterProgress";

TEST(Queries, TextsAreExactlyTheAgreedOnes) {
  // The length is checked on its own so that a stray tab or newline shows up as a number, which is
  // easier to spot than a difference in white space between two long strings.
  EXPECT_EQ(kHighlightsQuery.size(), 283u);
  EXPECT_EQ(kHighlightsQuery, kExpectedHighlightsQuery);
}

// A book row is known by its values in kBookColumns: the book query must
// read no other column of content. On a content table of those columns
// alone, it prepares.
TEST(Queries, TheBookQueryReadsOnlyTheBookColumns) {
  // SQLite resolves names while preparing, so a column missing from this table fails the test
  // without a row being stored. As content is the sole table here, a book query that named another
  // table would fail as well.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::string create = "CREATE TABLE content (";
  for (std::string_view column : kBookColumns) {
    // The last column is recognised by its value, not its position, so the names in kBookColumns
    // must stay distinct: an earlier duplicate of the last name would close the parenthesis too
    // soon. Columns without a type are legal in SQLite.
    create += std::string(column) + (column == kBookColumns.back() ? ")" : ", ");
  }
  EXPECT_EQ(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view does not promise a terminating NUL. The check is an
  // EXPECT, so the clean-up below still runs when preparing fails.
  EXPECT_EQ(sqlite3_prepare_v2(db, kBookQuery.data(), static_cast<int>(kBookQuery.size()), &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  // The statement goes before the connection: sqlite3_close refuses to close while a statement is
  // still open. Finalizing a null statement, left by a failed prepare, does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// A library on the real schema, read the way the sync pass reads it.
class LibraryTest : public ::testing::Test {
 protected:
  // Each test starts on a library that has the Color column. A test that needs the other schema
  // closes this one and calls Build again.
  void SetUp() override { Build(ColorColumn::kPresent); }

  // Uses the same file name each time, so the current builder must be closed before a second call.
  // The emplace then destroys the old builder and puts the new one in its place.
  void Build(ColorColumn color) {
    auto library = LibraryBuilder::Create(dir_ / "KoboReader.sqlite", color);
    ASSERT_TRUE(library) << library.error().Text();
    library_.emplace(std::move(*library));
  }

  // Valid only once Build has succeeded, since the optional is dereferenced without a check.
  LibraryBuilder& library() { return *library_; }

  // A book with one visible highlight unless told otherwise.
  void AddBook(const BookRow& row, bool with_highlight = true) {
    // An ASSERT in a helper returns from the helper alone. The calling test is marked as failed
    // but carries on with its next line.
    ASSERT_TRUE(library().AddBook(row));
    ASSERT_TRUE(library().AddChapters(row, 3));
    if (with_highlight) {
      // Only the volume is set, so the text, date, progress and Hidden value come from
      // BookmarkRow's defaults, which make a visible highlight.
      ASSERT_TRUE(library().AddBookmark({.volume_id = row.content_id}));
    }
  }
  void AddBookmark(const BookmarkRow& row) {
    Status added = library().AddBookmark(row);
    ASSERT_TRUE(added) << added.error().Text();
  }

  // The library closed by its writer and read in place, inside one read.
  std::unique_ptr<Database> Read() {
    // The checks here are EXPECTs because GoogleTest's ASSERT macros need a function returning
    // void. After this call the builder is closed, so a test must add its rows first.
    EXPECT_TRUE(library().Close());
    auto db = OpenDatabase(dir_ / "KoboReader.sqlite", base::SystemClock());
    EXPECT_TRUE(db);
    if (!db) return nullptr;
    Status began = (*db)->BeginRead();
    EXPECT_TRUE(began) << began.error().Text();
    // The read is still open when the connection is handed over, so the caller can query at once
    // and several queries see the same state of the library.
    return std::move(*db);
  }

  // The connection lives only for this call. A failed query gives an empty list, but the EXPECT
  // has by then failed the test, so a test that expects no books cannot pass by accident.
  std::vector<Book> Books() {
    std::unique_ptr<Database> db = Read();
    auto books = QueryBooks(*db);
    EXPECT_TRUE(books) << books.error().Text();
    return books ? *books : std::vector<Book>{};
  }

  // Declared before library_, so it is destroyed after it: the builder is gone before the folder
  // object that holds its file.
  TempDir dir_;
  // Optional because a builder comes from Create, which can fail, and because Build replaces it
  // within one test.
  std::optional<LibraryBuilder> library_;
};

// A library with the schema but no rows must give a successful, empty result, not an error.
TEST_F(LibraryTest, EmptyLibraryListsNoBooks) { EXPECT_TRUE(Books().empty()); }

// Each book left out fails for one reason. "removed", "no-user" and "pocket" do have a visible
// highlight, so it is their own row that excludes them; the two hidden or textless books and
// "no-highlights" are ordinary rows that lack one.
TEST_F(LibraryTest, ListsOnlyBooksWithAVisibleHighlight) {
  AddBook({.content_id = "visible"});
  AddBook({.content_id = "all-hidden"}, false);
  AddBookmark({.volume_id = "all-hidden", .hidden = std::string("true")});
  AddBook({.content_id = "empty-and-null-text"}, false);
  AddBookmark({.volume_id = "empty-and-null-text", .text = ""});
  AddBookmark({.volume_id = "empty-and-null-text", .text = std::nullopt});
  AddBook({.content_id = "removed", .user_id = "removed"});
  AddBook({.content_id = "no-user", .user_id = ""});
  AddBook({.content_id = "pocket", .mime_type = "application/x-kobo-html+pocket"});
  AddBook({.content_id = "no-highlights"}, false);
  AddBook({.content_id = "kepub", .mime_type = "application/x-kobo-epub+zip",
           .user_id = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", .accessibility = std::int64_t{1}});
  // A highlight that points at a chapter row never lists the chapter.
  AddBookmark({.volume_id = "visible#(2)OEBPS/Text/chapter002.xhtml"});

  std::vector<std::string> ids;
  for (const Book& book : Books()) ids.push_back(book.id);
  // Sorted because this test is about which books are listed; BookColumns checks the order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"kepub", "visible"}));
}

TEST_F(LibraryTest, BookColumns) {
  // Pairs a stored row with the book it should read as. Fields left out of `expected` stand at
  // Book's own defaults, while fields left out of `row` take the fixture's.
  struct Case {
    BookRow row;
    Book expected;  // ID is the row's
  };
  // Accessibility 1 reads as Store, -1 as Import, 6 as Preview, and 2, 8 or NULL as Other. An ISBN
  // is kept with 13 digits, or with 10 where hyphens and a final X are allowed; UUIDs, a leading X
  // and runs of 9 or 14 digits read as none. Dates lose their T, fraction and zone, so
  // "2024-06-02T07:45:10.456" becomes "2024-06-02 07:45:10". Case 6 has a date but read status 0,
  // so it counts as never read.
  const Case cases[] = {
      {{.title = "Title", .attribution = "A & B", .publisher = "Pub", .isbn = "9781234567897",
        .date_last_read = "2024-06-03T21:14:09Z", .accessibility = std::int64_t{1}},
       {.title = "Title", .author = "A & B", .publisher = "Pub", .isbn = "9781234567897",
        .last_read = "2024-06-03 21:14:09", .source = "Store"}},
      {{.title = std::nullopt, .attribution = std::nullopt, .isbn = "0-306-40615-2",
        .date_last_read = "2024-06-02T07:45:10.456", .accessibility = std::int64_t{-1}},
       {.isbn = "0-306-40615-2", .last_read = "2024-06-02 07:45:10", .source = "Import"}},
      {{.isbn = "123456789X", .date_last_read = "2024-06-01 18:22:33.000+00:00", .accessibility = std::int64_t{6}},
       {.title = "Untitled", .author = "Unknown Author", .isbn = "123456789X", .last_read = "2024-06-01 18:22:33",
        .source = "Preview"}},
      {{.isbn = "6f1c2a34-91d2-4b7e-9a51-0c3d2e4f5a6b", .date_last_read = "2024-05-01T00:00:00Z",
        .accessibility = std::int64_t{2}},
       {.title = "Untitled", .author = "Unknown Author", .last_read = "2024-05-01 00:00:00", .source = "Other"}},
      {{.isbn = "urn:uuid:6f1c2a34-91d2-4b7e-9a51-0c3d2e4f5a6b", .date_last_read = "2024-04-01T00:00:00Z",
        .accessibility = nullptr},
       {.title = "Untitled", .author = "Unknown Author", .last_read = "2024-04-01 00:00:00", .source = "Other"}},
      {{.isbn = "X123456789", .date_last_read = "", .accessibility = std::int64_t{8}},
       {.title = "Untitled", .author = "Unknown Author", .source = "Other"}},
      {{.isbn = "123456789", .read_status = 0, .date_last_read = "2025-01-01T00:00:00Z"},
       {.title = "Untitled", .author = "Unknown Author", .source = "Import"}},
      {{.isbn = "97812345678901", .date_last_read = "2024-07-01T00:00:00Z"}, {.title = "Untitled", .author = "Unknown Author",
                                    .last_read = "2024-07-01 00:00:00", .source = "Import"}},
  };
  std::vector<Book> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    BookRow row = cases[i].row;
    // The index goes into the id so that a result can be traced back to its case after the query
    // has reordered the books.
    row.content_id = "book-" + std::to_string(i);
    AddBook(row);
    expected.push_back(cases[i].expected);
    expected.back().id = row.content_id;
  }
  std::vector<Book> books = Books();
  ASSERT_EQ(books.size(), expected.size());
  // Most recently read first, never-read books last, each in the order found.
  const char* order[] = {"book-7", "book-0", "book-1", "book-2", "book-3", "book-4", "book-5", "book-6"};
  // The dates run from 2024-07-01 for book-7 down to 2024-04-01 for book-4. book-5 has an empty
  // date and book-6 is unread, so they come last in insertion order; if book-6's 2025 date
  // counted, it would lead the list.
  for (std::size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(books[i].id, order[i]) << i;
  for (const Book& book : books) {
    // Skips the five characters of "book-", so "book-7" gives case 7.
    const Book& want = expected[std::stoul(book.id.substr(5))];
    SCOPED_TRACE(book.id);
    EXPECT_EQ(book.title, want.title);
    EXPECT_EQ(book.author, want.author);
    EXPECT_EQ(book.publisher, want.publisher);
    EXPECT_EQ(book.isbn, want.isbn);
    EXPECT_EQ(book.last_read, want.last_read);
    EXPECT_EQ(book.source, want.source);
  }
}

// A sideloaded file without title metadata is named by its file, so that
// two of them never pass for one book.
TEST_F(LibraryTest, UntitledBookIsNamedByItsFile) {
  struct Case {
    std::string content_id;
    std::optional<std::string> title;
    std::string expected;
  };
  // The folder is dropped, then the extension: ".kepub.epub" goes as a whole, but "report.v2.pdf"
  // loses only ".pdf". "%25" is not decoded, and ".epub" is kept because cutting it would leave no
  // name. NULL and empty titles are treated alike, and a stored title wins over the file name.
  const Case cases[] = {
      {"file:///mnt/onboard/Books/My Novel.epub", std::nullopt, "My Novel"},
      {"file:///mnt/onboard/Other Novel.kepub.epub", "", "Other Novel"},
      {"file:///mnt/sd/Papers/report.v2.pdf", std::nullopt, "report.v2"},
      {"file:///mnt/onboard/Books/100%25 pure", "", "100%25 pure"},
      {"file:///mnt/onboard/Books/.epub", "", ".epub"},
      {"file:///mnt/onboard/Books/Titled.epub", "Given Title", "Given Title"},
      {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", std::nullopt, ""},  // not a file: as stored
  };
  for (const Case& c : cases) AddBook({.content_id = c.content_id, .title = c.title});
  std::map<std::string, std::string> titles;
  for (const Book& book : Books()) titles[book.id] = book.title;
  // Needed before the lookups below: operator[] on a missing id would insert an empty title, which
  // is just what the last case expects.
  ASSERT_EQ(titles.size(), std::size(cases));
  for (const Case& c : cases) EXPECT_EQ(titles[c.content_id], c.expected) << c.content_id;
}

// Firmware stores Hidden as the text 'false'/'true' or as the integers 0/1;
// a text '0' is stored as the integer 0 (the column's numeric affinity).
TEST_F(LibraryTest, HiddenInEveryStoredForm) {
  // The fixture's Value can hold text or an integer, so each case controls the type handed to
  // SQLite, not only what it looks like.
  struct Case {
    fixture::Value hidden;
    bool visible;
  };
  const Case cases[] = {
      {std::string("false"), true}, {std::string("true"), false}, {std::int64_t{0}, true},
      {std::int64_t{1}, false},     {std::string("0"), true},     {std::string("1"), false},
  };
  for (ColorColumn color : {ColorColumn::kPresent, ColorColumn::kAbsent}) {
    SCOPED_TRACE(color == ColorColumn::kPresent ? "with Color" : "without Color");
    // In the first round this closes the library SetUp built. In the second, Read has already
    // closed it, so Close must also succeed on a closed builder.
    ASSERT_TRUE(library().Close());
    Build(color);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      std::string id = "book-" + std::to_string(i);
      AddBook({.content_id = id}, false);
      // This is the book's only highlight, so whether the book is listed depends on this one
      // Hidden value.
      AddBookmark({.volume_id = id, .hidden = cases[i].hidden});
    }
    // Both forms in one book, as newer firmware leaves them.
    AddBook({.content_id = "mixed"}, false);
    AddBookmark({.volume_id = "mixed", .text = "text", .chapter_progress = 0.1});
    AddBookmark({.volume_id = "mixed", .text = "deleted", .chapter_progress = 0.2, .hidden = std::int64_t{1}});
    AddBookmark({.volume_id = "mixed", .text = "integer", .chapter_progress = 0.3, .hidden = std::int64_t{0}});
    AddBookmark({.volume_id = "mixed", .text = "removed", .chapter_progress = 0.4, .hidden = std::string("true")});

    std::unique_ptr<Database> db = Read();
    auto books = QueryBooks(*db);
    ASSERT_TRUE(books) << books.error().Text();
    std::set<std::string> listed;
    for (const Book& book : *books) listed.insert(book.id);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      std::string id = "book-" + std::to_string(i);
      // Listing books and reading highlights are separate queries, each with a filter on Hidden.
      // Both are checked so that they cannot drift apart, which would list books without
      // highlights or lose books that have some.
      EXPECT_EQ(listed.count(id), cases[i].visible ? 1u : 0u) << id;
      auto highlights = QueryHighlights(*db, id);
      ASSERT_TRUE(highlights) << highlights.error().Text();
      EXPECT_EQ(highlights->size(), cases[i].visible ? 1u : 0u) << id;
    }
    EXPECT_EQ(listed.count("mixed"), 1u);
    auto mixed = QueryHighlights(*db, "mixed");
    ASSERT_TRUE(mixed) << mixed.error().Text();
    std::vector<std::string> texts;
    for (const Highlight& h : *mixed) texts.push_back(h.text);
    // Of the four rows, those at progress 0.1 and 0.3 survive. The integer 1 hides a row just as
    // the text 'true' does.
    EXPECT_EQ(texts, (std::vector<std::string>{"text", "integer"}));
  }
}

TEST_F(LibraryTest, HighlightsInReadingOrder) {
  AddBook({.content_id = "book"}, false);
  // Rows are added out of order, so the result can only be right if it is sorted by
  // ChapterProgress: 0.1, 0.5, 0.9. The rows at 0.2, 0.3 and 0.4 are dropped as hidden, empty and
  // NULL; in SQL, NULL != '' is not true.
  AddBookmark({.volume_id = "book", .text = "third", .annotation = std::nullopt, .chapter_progress = 0.9,
               .color = std::string("2")});
  AddBookmark({.volume_id = "book", .text = "first", .annotation = "a note", .chapter_progress = 0.1,
               .color = std::int64_t{1}});
  AddBookmark({.volume_id = "book", .text = "hidden", .chapter_progress = 0.2, .hidden = std::string("true")});
  AddBookmark({.volume_id = "book", .text = "", .chapter_progress = 0.3});
  AddBookmark({.volume_id = "book", .text = std::nullopt, .chapter_progress = 0.4});
  AddBookmark({.volume_id = "book", .text = "second\nline", .date_created = "2024-06-02T07:45:10.456",
               .chapter_progress = 0.5, .color = std::string("-7")});
  // This highlight has no matching content row, so the query's join finds nothing for "other" even
  // when asked for it by id.
  AddBookmark({.volume_id = "other", .text = "another book's", .chapter_progress = 0.0});

  std::unique_ptr<Database> db = Read();
  auto highlights = QueryHighlights(*db, "book");
  ASSERT_TRUE(highlights) << highlights.error().Text();
  ASSERT_EQ(highlights->size(), 3u);
  const auto& h = *highlights;
  EXPECT_EQ(h[0].text, "first");
  EXPECT_EQ(h[0].color, 1);
  EXPECT_EQ(h[0].annotation, "a note");
  // The row sets no date, so this is the fixture's default. A highlight's date comes back as
  // stored, fraction included, unlike a book's last_read.
  EXPECT_EQ(h[0].date_created, "2024-06-01T18:22:33.123");
  EXPECT_EQ(h[1].text, "second\nline");
  EXPECT_EQ(h[1].color, -7);
  EXPECT_EQ(h[1].date_created, "2024-06-02T07:45:10.456");
  EXPECT_EQ(h[2].text, "third");
  EXPECT_EQ(h[2].color, 2);
  // The NULL annotation was turned into an empty string by the query's IFNULL, so it never reaches
  // the column reader as NULL.
  EXPECT_EQ(h[2].annotation, "");

  // An id without a book is an empty result, not an error. The last one, a default string_view,
  // has a null data pointer as well as no length.
  for (std::string_view id : {std::string_view("unknown-id"), std::string_view("other"), std::string_view()}) {
    auto none = QueryHighlights(*db, id);
    ASSERT_TRUE(none) << id;
    EXPECT_TRUE(none->empty()) << id;
  }
}

TEST_F(LibraryTest, UnreadableHighlightFailsTheWholeBook) {
  struct Case {
    BookmarkRow row;
    std::string error;
  };
  // The second value, 1 << 31 = 2147483648, is one more than the largest 32-bit integer. The
  // messages name "color" in lower case, after the query's alias and not the table's column.
  const Case cases[] = {
      {{.color = std::string("blue")}, "scan highlight: column \"color\": text \"blue\" is not a 32-bit integer"},
      {{.color = std::int64_t{1} << 31}, "scan highlight: column \"color\": 2147483648 is out of the 32-bit range"},
      {{.color = 2.5}, "scan highlight: column \"color\": a REAL cannot be read as an integer"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string id = "book-" + std::to_string(i);
    AddBook({.content_id = id});  // one good highlight besides the bad one
    BookmarkRow row = cases[i].row;
    row.volume_id = id;
    // Placed at 0.5, among rows of the same book that read well, so the test shows that no partial
    // list is returned.
    row.chapter_progress = 0.5;
    AddBookmark(row);
  }
  std::unique_ptr<Database> db = Read();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto highlights = QueryHighlights(*db, "book-" + std::to_string(i));
    // One bad row turns the whole result into an error, yet the loop goes on to the next book over
    // the same connection.
    ASSERT_FALSE(highlights) << i;
    EXPECT_EQ(highlights.error().Text(), cases[i].error);
  }
}

// A NULL colour reads as no colour and a NULL date as an unreadable one;
// the book's other highlights read as they are.
TEST_F(LibraryTest, NullColourOrDateCostsOneField) {
  for (ColorColumn color : {ColorColumn::kPresent, ColorColumn::kAbsent}) {
    SCOPED_TRACE(color == ColorColumn::kPresent ? "with Color" : "without Color");
    ASSERT_TRUE(library().Close());
    Build(color);
    AddBook({.content_id = "book"}, false);
    AddBookmark({.volume_id = "book", .text = "no colour", .chapter_progress = 0.1, .color = nullptr});
    AddBookmark({.volume_id = "book", .text = "no date", .date_created = std::nullopt, .chapter_progress = 0.2,
                 .color = std::int64_t{2}});
    AddBookmark({.volume_id = "book", .text = "good", .chapter_progress = 0.3, .color = std::int64_t{1}});

    std::unique_ptr<Database> db = Read();
    auto highlights = QueryHighlights(*db, "book");
    ASSERT_TRUE(highlights) << highlights.error().Text();
    ASSERT_EQ(highlights->size(), 3u);
    const auto& h = *highlights;
    // Without the column no colour can be read, so -1 is expected for all three rows, even those
    // given 2 and 1.
    const bool stored = color == ColorColumn::kPresent;
    EXPECT_EQ(h[0].text, "no colour");
    EXPECT_EQ(h[0].color, -1);
    // -1 is the value for "no colour", and MapColor must turn it into the default name.
    EXPECT_EQ(MapColor(h[0].color), "default");
    EXPECT_EQ(h[0].date_created, "2024-06-01T18:22:33.123");
    EXPECT_EQ(h[1].text, "no date");
    EXPECT_EQ(h[1].color, stored ? 2 : -1);
    EXPECT_EQ(h[1].date_created, "");
    EXPECT_EQ(h[2].text, "good");
    EXPECT_EQ(h[2].color, stored ? 1 : -1);
    EXPECT_EQ(h[2].date_created, "2024-06-01T18:22:33.123");
  }
}

// The highlights query is compiled once per connection: a book whose walk
// stopped on a bad row must not leave it half-run for the next book.
TEST_F(LibraryTest, BookAfterAFailedOneReadsInFull) {
  AddBook({.content_id = "bad"});
  AddBookmark({.volume_id = "bad", .chapter_progress = 0.5, .color = std::string("blue")});
  AddBook({.content_id = "good"});
  AddBookmark({.volume_id = "good", .text = "Second passage.", .chapter_progress = 0.5});
  std::unique_ptr<Database> db = Read();
  // The second round matters as much as the first: it runs the failing book after a complete walk,
  // then the good one again. Without a reset, SQLite refuses to bind a new id to a statement that
  // has stopped partway.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(QueryHighlights(*db, "bad"));
    auto good = QueryHighlights(*db, "good");
    ASSERT_TRUE(good) << good.error().Text();
    ASSERT_EQ(good->size(), 2u);
    // Index 1 relies on the default highlight having a progress below 0.5.
    EXPECT_EQ((*good)[1].text, "Second passage.");
  }
}

TEST_F(LibraryTest, ColumnBoundsOfTheColourCode) {
  AddBook({.content_id = "book"}, false);
  // The two ends of the 32-bit range, given as text; the leading plus sign must be accepted.
  AddBookmark({.volume_id = "book", .chapter_progress = 0.1, .color = std::string("+2147483647")});
  AddBookmark({.volume_id = "book", .chapter_progress = 0.2, .color = std::string("-2147483648")});
  AddBookmark({.volume_id = "book", .chapter_progress = 0.3, .color = std::int64_t{4}});
  std::unique_ptr<Database> db = Read();
  auto highlights = QueryHighlights(*db, "book");
  ASSERT_TRUE(highlights) << highlights.error().Text();
  ASSERT_EQ(highlights->size(), 3u);
  EXPECT_EQ((*highlights)[0].color, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ((*highlights)[1].color, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ((*highlights)[2].color, 4);
}

// Firmware 4.38 has no Bookmark.Color: its highlights read as "default", and
// the device's file is never altered.
TEST_F(LibraryTest, LibraryWithoutColourColumn) {
  // SetUp built the library with the column, so it is closed and built again without it.
  ASSERT_TRUE(library().Close());
  Build(ColorColumn::kAbsent);
  AddBook({.content_id = "book"});
  AddBookmark({.volume_id = "book", .text = "a note", .annotation = "mine", .chapter_progress = 0.7});

  std::unique_ptr<Database> db = Read();
  auto books = QueryBooks(*db);
  ASSERT_TRUE(books) << books.error().Text();
  ASSERT_EQ(books->size(), 1u);
  auto highlights = QueryHighlights(*db, "book");
  ASSERT_TRUE(highlights) << highlights.error().Text();
  ASSERT_EQ(highlights->size(), 2u);
  for (const Highlight& h : *highlights) EXPECT_EQ(MapColor(h.color), "default");
  EXPECT_EQ((*highlights)[1].annotation, "mine");

  // Looks at the file through a plain read-only connection of its own, so that nothing
  // OpenDatabase sets up on its connection can affect the answer. Selecting Color must still fail,
  // which shows that reading did not add the column.
  sqlite3* device = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ / "KoboReader.sqlite").c_str(), &device, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  EXPECT_NE(sqlite3_exec(device, "SELECT Color FROM Bookmark", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(device);
}

TEST(InPlace, NotADatabaseFailsInTheQueriesNotOnOpening) {
  TempDir dir;
  // SQLite checks for its header string when it first reads the file, not when it opens it.
  // Opening and BeginRead therefore succeed on these bytes, and the first query reports the error.
  WriteFile(dir / "KoboReader.sqlite", std::string(4096, 'n'));
  auto opened = OpenDatabase(dir / "KoboReader.sqlite", base::SystemClock());
  ASSERT_TRUE(opened) << opened.error().Text();
  Database& db = **opened;
  ASSERT_TRUE(db.BeginRead());

  auto books = QueryBooks(db);
  ASSERT_FALSE(books);
  EXPECT_EQ(books.error().Text(), "query books: file is not a database");
  // The code is checked besides the text, since callers can branch on the code.
  EXPECT_EQ(books.error().code(), ErrorCode::kCorruption);
  auto highlights = QueryHighlights(db, "book");
  ASSERT_FALSE(highlights);
  EXPECT_EQ(highlights.error().Text(), "query highlights: file is not a database");
}

TEST(InPlace, DatabaseWithoutTheTables) {
  TempDir dir;
  // SQLite takes a file of zero length as a valid database without tables, so the failure is a
  // missing table and not corruption.
  WriteFile(dir / "empty.db", "");
  auto opened = OpenDatabase(dir / "empty.db", base::SystemClock());
  ASSERT_TRUE(opened);
  Database& db = **opened;
  ASSERT_TRUE(db.BeginRead());
  auto books = QueryBooks(db);
  ASSERT_FALSE(books);
  EXPECT_EQ(books.error().Text(), "query books: no such table: content");
  auto highlights = QueryHighlights(db, "book");
  ASSERT_FALSE(highlights);
  EXPECT_EQ(highlights.error().Text(), "query highlights: no such table: content");
  EXPECT_TRUE(db.EndRead());
  // Still zero bytes after the read has ended: neither opening nor querying wrote a header into
  // the file.
  EXPECT_EQ(ReadFile(dir / "empty.db"), "");
}

TEST(InPlace, MissingLibraryFailsToOpen) {
  TempDir dir;
  auto opened = OpenDatabase(dir / "KoboReader.sqlite", base::SystemClock());
  ASSERT_FALSE(opened);
  // The failure comes from opening itself, which shows that a missing library is not created as a
  // new, empty one.
  EXPECT_EQ(opened.error().Text(), "open " + (dir / "KoboReader.sqlite") + ": unable to open database file");
}

// Text members take every storage class but NULL.
TEST(Columns, TextByStorageClass) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // The columns cover text, integer, real, blob, empty text and NULL, in the order of the arrays
  // below. The expected "1e+21" is not SQLite's own rendering, which would be "1.0e+21".
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 'text', -42, 0.5, 1e21, x'00ff41', '', NULL", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The blob's literal is split because A is a hex digit: written together, \xffA would be read as
  // one escape.
  const char* expected[] = {"text", "-42", "0.5", "1e+21", ("\0\xff" "A"), ""};
  // Explicit lengths are needed because the blob starts with a NUL byte, where a C string would
  // end. It must come back with all three bytes.
  const std::size_t sizes[] = {4, 3, 3, 5, 3, 0};
  for (int i = 0; i < 6; ++i) {
    auto text = ColumnText(stmt, i);
    ASSERT_TRUE(text) << i;
    EXPECT_EQ(*text, std::string(expected[i], sizes[i])) << i;
  }
  auto null = ColumnText(stmt, 6);
  ASSERT_FALSE(null);
  // The expression has no alias, so SQLite names the column after its own text, NULL.
  EXPECT_EQ(null.error().Text(), "column \"NULL\": NULL cannot be read as text");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// The colour code: an INTEGER, or a TEXT holding a signed 32-bit decimal.
TEST(Columns, Int32ByStorageClass) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT 3, '+5', '-0', '-2147483648', '2147483648', ' 1', '1.0', '', '0x10', "
                               "'12abc', -2147483649, x'31'",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // Expected values for the first four columns: a plain integer, a plus sign, a negative zero that
  // reads as 0, and the smallest 32-bit value as text.
  const std::int32_t good[] = {3, 5, 0, std::numeric_limits<std::int32_t>::min()};
  for (int i = 0; i < 4; ++i) {
    auto value = ColumnInt32(stmt, i);
    ASSERT_TRUE(value) << i << ": " << value.error().Text();
    EXPECT_EQ(*value, good[i]);
  }
  // The rest must be refused: one past either end of the range, a leading space, a decimal point,
  // empty text, hex, trailing letters, and a blob even though its one byte is the digit 1.
  // SQLite's own sqlite3_column_int would quietly read '12abc' as 12.
  for (int i = 4; i < 12; ++i) EXPECT_FALSE(ColumnInt32(stmt, i)) << i;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace
}  // namespace bindle::kobo
