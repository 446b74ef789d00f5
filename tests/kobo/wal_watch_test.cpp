#include "kobo/wal_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "kobo/fixture/kobo_fixture.h"
#include "kobo/fixture/process_writer.h"
#include "kobo/reader.h"
#include "support/temp_dir.h"

namespace bindle::kobo {
namespace {

using fixture::ProcessWriter;
using support::TempDir;

// A page turn as the reading software writes it: the book's position.
std::string PageTurn(int n) {
  return "UPDATE content SET ___PercentRead = " + std::to_string(n % 100) + ", ChapterIDBookmarked = 'chapter" +
         std::to_string(n) + "' WHERE ContentID = 'book-7'";
}

std::string WithPageTurns(const std::string& sql) {
  return "BEGIN; " + PageTurn(1) + "; " + sql + "; " + PageTurn(2) + "; COMMIT;";
}

class WalWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "kobo");
    // Enough books, chapters and highlights for every table to span many
    // pages (1 KiB each, as on the device), and one highlight whose note
    // runs over into overflow pages.
    auto library = fixture::LibraryBuilder::Create(path());
    ASSERT_TRUE(library) << library.error().Text();
    for (int b = 0; b < 20; ++b) {
      fixture::BookRow book{.content_id = "book-" + std::to_string(b)};
      ASSERT_TRUE(library->AddBook(book));
      ASSERT_TRUE(library->AddChapters(book, 20));
      for (int h = 0; h < 10; ++h) {
        ASSERT_TRUE(library->AddBookmark(
            {.bookmark_id = "mark-" + std::to_string(b) + "-" + std::to_string(h), .volume_id = book.content_id}));
      }
    }
    ASSERT_TRUE(library->AddBookmark(
        {.bookmark_id = "long-note", .volume_id = "book-3", .annotation = std::string(3000, 'a')}));
    ASSERT_TRUE(library->Close());
    writer_ = std::make_unique<ProcessWriter>(path());
    ASSERT_TRUE(writer_->started());
    // The reading software has written since it opened the library.
    ASSERT_EQ(writer_->Run(PageTurn(0)), "ok");
  }

  std::string path() const { return dir_ / "kobo/KoboReader.sqlite"; }

  // The mark, and the watched pages listed in a read begun after it.
  void Watch() {
    std::optional<WalMark> mark = MarkWal(path());
    ASSERT_TRUE(mark);
    mark_ = *mark;
    auto db = OpenDatabase(path(), base::SystemClock());
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->BeginRead());
    Result<WatchedPages> pages = ListWatchedPages(**db);
    Result<std::uint32_t> cookie = SchemaCookie(**db);
    ASSERT_TRUE((*db)->EndRead());
    ASSERT_TRUE(pages) << pages.error().Text();
    ASSERT_TRUE(cookie) << cookie.error().Text();
    pages_ = std::move(*pages);
    cookie_ = *cookie;
  }

  // What the frames committed since Watch wrote; every undecidable state
  // counts as a change.
  FrameReport Frames() {
    std::optional<WalMark> now = MarkWal(path());
    return now ? ReadFrames(path(), mark_, *now, pages_, cookie_) : FrameReport{};
  }
  bool MayHaveChanged() { return Frames().watched_written; }

  TempDir dir_;
  std::unique_ptr<ProcessWriter> writer_;
  WalMark mark_;
  WatchedPages pages_;
  std::uint32_t cookie_ = 0;
};

TEST_F(WalWatchTest, PageTurnsAloneChangeNoHighlight) {
  Watch();
  EXPECT_FALSE(MayHaveChanged());
  for (int n = 1; n <= 5; ++n) ASSERT_EQ(writer_->Run(PageTurn(n)), "ok");
  EXPECT_FALSE(MayHaveChanged());
  // A new mark goes on from where the last one was.
  Watch();
  ASSERT_EQ(writer_->Run(PageTurn(6)), "ok");
  EXPECT_FALSE(MayHaveChanged());
}

// Each way a highlight changes, committed together with page turns.
TEST_F(WalWatchTest, EveryHighlightChangeIsSeenAmongPageTurns) {
  const struct {
    const char* name;
    std::string sql;
  } cases[] = {
      {"new", "INSERT INTO Bookmark (BookmarkID, VolumeID, ContentID, StartContainerPath, StartContainerChildIndex, "
              "StartOffset, EndContainerPath, EndContainerChildIndex, EndOffset, Text, DateCreated, Hidden) "
              "VALUES ('fresh', 'book-7', 'book-7#1', 'p', 0, 0, 'p', 0, 1, 'New text', '2025-01-01T00:00:00.000', "
              "'false')"},
      {"edited note", "UPDATE Bookmark SET Annotation = 'a thought' WHERE BookmarkID = 'mark-7-3'"},
      // The note's end alone: SQLite rewrites only the overflow pages that
      // hold it, not the leaf.
      {"edited end of a note in overflow pages, same length",
       "UPDATE Bookmark SET Annotation = '" + std::string(2000, 'a') + std::string(1000, 'b') +
           "' WHERE BookmarkID = 'long-note'"},
      {"hidden", "UPDATE Bookmark SET Hidden = 'true' WHERE BookmarkID = 'mark-7-4'"},
      {"deleted", "DELETE FROM Bookmark WHERE BookmarkID = 'mark-12-0'"},
      {"colour", "UPDATE Bookmark SET Color = 2 WHERE BookmarkID = 'mark-0-9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watch();
    ASSERT_EQ(writer_->Run(PageTurn(10)), "ok");
    ASSERT_FALSE(MayHaveChanged());
    ASSERT_EQ(writer_->Run(WithPageTurns(c.sql)), "ok");
    EXPECT_TRUE(MayHaveChanged());
  }
}

// Pages that one table frees and the highlights then take are seen, whether
// the two happen in one commit or in two.
TEST_F(WalWatchTest, PagesMovingFromAnotherTableToTheHighlightsAreSeen) {
  const std::string free_pages = "DELETE FROM content WHERE ContentID LIKE 'book-5#%'";
  const std::string take_pages =
      "INSERT INTO Bookmark (BookmarkID, VolumeID, ContentID, StartContainerPath, StartContainerChildIndex, "
      "StartOffset, EndContainerPath, EndContainerChildIndex, EndOffset, Text, DateCreated, Hidden) "
      "SELECT 'moved-' || BookmarkID, VolumeID, ContentID, 'p', 0, 0, 'p', 0, 1, Text || ' again', DateCreated, "
      "'false' FROM Bookmark WHERE VolumeID = 'book-2'";
  Watch();
  ASSERT_EQ(writer_->Run(WithPageTurns(free_pages + "; " + take_pages)), "ok");
  EXPECT_TRUE(MayHaveChanged());

  ASSERT_EQ(writer_->Run(WithPageTurns("DELETE FROM content WHERE ContentID LIKE 'book-6#%'")), "ok");
  Watch();
  ASSERT_EQ(writer_->Run(WithPageTurns("UPDATE Bookmark SET Text = Text || '" + std::string(2000, 'x') +
                                       "' WHERE VolumeID = 'book-9'")),
            "ok");
  EXPECT_TRUE(MayHaveChanged());
}

// What the frames can no longer tell counts as a change: a checkpoint into
// the main file, a restarted -wal, a -wal deleted by the last connection's
// close, a library back in rollback mode.
TEST_F(WalWatchTest, WhatTheFramesCannotTellCountsAsAChange) {
  Watch();
  ASSERT_EQ(writer_->Run("PRAGMA wal_checkpoint(PASSIVE)"), "ok");
  EXPECT_TRUE(MayHaveChanged());

  Watch();
  ASSERT_EQ(writer_->Run("PRAGMA wal_checkpoint(TRUNCATE)"), "ok");
  ASSERT_EQ(writer_->Run(PageTurn(1)), "ok");
  EXPECT_TRUE(MayHaveChanged());

  Watch();
  writer_->Close();
  EXPECT_FALSE(std::filesystem::exists(path() + "-wal"));
  EXPECT_TRUE(MayHaveChanged());

  writer_ = std::make_unique<ProcessWriter>(path());
  ASSERT_TRUE(writer_->started());
  ASSERT_EQ(writer_->Run(PageTurn(2)), "ok");
  Watch();
  ASSERT_EQ(writer_->Run("PRAGMA journal_mode=DELETE"), "ok");
  EXPECT_TRUE(MayHaveChanged());
  EXPECT_FALSE(MarkWal(path()));
}

// The books whose rows a commit wrote are named by the pages it wrote; a
// book row added or removed writes content's indexes, which are watched.
TEST_F(WalWatchTest, WrittenPagesNameTheBooksWhoseRowsTheyHold) {
  auto keys = [this] {
    FrameReport report = Frames();
    EXPECT_FALSE(report.watched_written);
    return report.rows;
  };
  auto names = [](const std::optional<std::vector<LeafRow>>& found, const std::string& id) {
    return found && std::any_of(found->begin(), found->end(), [&](const LeafRow& row) { return row.key == id; });
  };
  Watch();
  ASSERT_EQ(writer_->Run(PageTurn(3)), "ok");
  EXPECT_TRUE(names(keys(), "book-7"));
  ASSERT_EQ(writer_->Run("UPDATE content SET Title = 'Renamed' WHERE ContentID = 'book-12'"), "ok");
  std::optional<std::vector<LeafRow>> both = keys();
  EXPECT_TRUE(names(both, "book-7") && names(both, "book-12"));

  // A chapter's row names its own id, not its book's.
  Watch();
  ASSERT_EQ(writer_->Run("UPDATE content SET ___FileOffset = 9 WHERE ContentID LIKE 'book-9#(15)%'"), "ok");
  std::optional<std::vector<LeafRow>> chapter = keys();
  ASSERT_TRUE(chapter);
  EXPECT_FALSE(names(chapter, "book-9"));

  for (const char* sql : {"DELETE FROM content WHERE ContentID = 'book-2'",
                          "INSERT INTO content (ContentID, ContentType, MimeType, ___UserID) "
                          "VALUES ('book-new', '6', 'application/epub+zip', 'adobe_user')",
                          "UPDATE content SET ContentID = 'book-moved' WHERE ContentID = 'book-4'"}) {
    SCOPED_TRACE(sql);
    Watch();
    ASSERT_EQ(writer_->Run(WithPageTurns(sql)), "ok");
    EXPECT_TRUE(MayHaveChanged());
  }

  // A row whose change SQLite writes into an overflow page alone: the page
  // cannot say whose it is, so every book may have changed.
  const std::string description = "UPDATE content SET Description = '" + std::string(2000, 'a');
  ASSERT_EQ(writer_->Run(description + std::string(1000, 'a') + "' WHERE ContentID = 'book-15'"), "ok");
  Watch();
  ASSERT_EQ(writer_->Run(description + std::string(1000, 'b') + "' WHERE ContentID = 'book-15'"), "ok");
  FrameReport overflow = Frames();
  EXPECT_FALSE(overflow.watched_written);
  EXPECT_FALSE(overflow.rows);
}

// A written row's print, read from its page, is the one a query gives its
// book: a page turn keeps it, a new value in a column the book is made of
// changes it. A row whose book columns run on into overflow pages has none.
TEST_F(WalWatchTest, AWrittenRowCarriesThePrintAQueryGives) {
  auto page_print = [this](const std::string& id) -> std::optional<std::uint64_t> {
    FrameReport report = Frames();
    EXPECT_FALSE(report.watched_written);
    EXPECT_TRUE(report.rows);
    if (!report.rows) return std::nullopt;
    for (const LeafRow& row : *report.rows) {
      if (row.key == id) return row.print;
    }
    ADD_FAILURE() << id << " is on no page written";
    return std::nullopt;
  };
  auto query_print = [this](const std::string& id) -> std::optional<std::uint64_t> {
    auto db = OpenDatabase(path(), base::SystemClock());
    EXPECT_TRUE(db && (*db)->BeginRead());
    Result<std::vector<Book>> books = QueryBooksOf(**db, {id});
    EXPECT_TRUE((*db)->EndRead());
    EXPECT_TRUE(books && books->size() == 1);
    return books && books->size() == 1 ? books->front().row_print : std::nullopt;
  };

  Watch();
  const std::optional<std::uint64_t> before = query_print("book-7");
  ASSERT_TRUE(before);
  ASSERT_EQ(writer_->Run(PageTurn(3)), "ok");
  EXPECT_EQ(page_print("book-7"), before);
  for (const char* change :
       {"Title = 'Renamed'", "ReadStatus = 2", "DateLastRead = 2.5", "ISBN = x'3937'", "Accessibility = -300"}) {
    SCOPED_TRACE(change);
    Watch();
    ASSERT_EQ(writer_->Run(std::string("UPDATE content SET ") + change + " WHERE ContentID = 'book-7'"), "ok");
    const std::optional<std::uint64_t> after = page_print("book-7");
    EXPECT_NE(after, before);
    EXPECT_EQ(after, query_print("book-7"));
  }

  Watch();
  ASSERT_EQ(writer_->Run("UPDATE content SET Description = '" + std::string(3000, 'd') +
                         "' WHERE ContentID = 'book-12'"),
            "ok");
  Watch();
  ASSERT_EQ(writer_->Run("UPDATE content SET Title = 'Long' WHERE ContentID = 'book-12'"), "ok");
  FrameReport long_row = Frames();
  if (long_row.rows) {
    for (const LeafRow& row : *long_row.rows) EXPECT_TRUE(row.key != "book-12" || !row.print);
  }
}

// A page turn that resizes a book row running into overflow pages frees
// and takes overflow pages, which rewrites page 1: no change to the
// highlights, while any change to the schema is one.
TEST_F(WalWatchTest, PageOneIsAChangeOnlyWithTheSchema) {
  // Free pages to take, and a book whose row runs into overflow pages.
  ASSERT_EQ(writer_->Run("DELETE FROM content WHERE ContentID LIKE 'book-19#%'"), "ok");
  ASSERT_EQ(writer_->Run("UPDATE content SET Description = '" + std::string(3000, 'd') +
                         "' WHERE ContentID = 'book-7'"),
            "ok");
  for (const char* chapter : {"a-much-longer-chapter-id-than-before", "short"}) {
    Watch();
    ASSERT_EQ(writer_->Run(std::string("UPDATE content SET ChapterIDBookmarked = '") + chapter +
                           "' WHERE ContentID = 'book-7'"),
              "ok");
    EXPECT_FALSE(MayHaveChanged()) << chapter;
  }
  for (const char* sql : {"CREATE INDEX bookmark_text ON Bookmark (Text)", "ALTER TABLE Bookmark ADD COLUMN Extra",
                          "ALTER TABLE content ADD COLUMN Extra", "DROP INDEX content_bookid_index"}) {
    SCOPED_TRACE(sql);
    Watch();
    ASSERT_EQ(writer_->Run(WithPageTurns(sql)), "ok");
    EXPECT_TRUE(MayHaveChanged());
  }
}

// A -wal without frames (just opened, or truncated by a checkpoint) marks
// where the next frames begin; a generation that began and ended in between
// is never taken for it.
TEST_F(WalWatchTest, AMarkOfAnEmptyWalServesItsNextFrames) {
  auto reopen = [this] {
    writer_->Close();
    writer_ = std::make_unique<ProcessWriter>(path());
    ASSERT_TRUE(writer_->started());
    ASSERT_EQ(writer_->Run("SELECT count(*) FROM content"), "ok");
  };
  reopen();
  ASSERT_EQ(std::filesystem::file_size(path() + "-wal"), 0u);
  Watch();
  ASSERT_EQ(writer_->Run(PageTurn(1)), "ok");
  EXPECT_FALSE(MayHaveChanged());
  ASSERT_EQ(writer_->Run(WithPageTurns("UPDATE Bookmark SET Hidden = 'true' WHERE BookmarkID = 'mark-7-4'")), "ok");
  EXPECT_TRUE(MayHaveChanged());

  ASSERT_EQ(writer_->Run("PRAGMA wal_checkpoint(TRUNCATE)"), "ok");
  Watch();
  ASSERT_EQ(writer_->Run(PageTurn(2)), "ok");
  EXPECT_FALSE(MayHaveChanged());

  // A highlight committed, checkpointed and its -wal truncated, then page
  // turns: the frames left are all page turns, of another generation.
  ASSERT_EQ(writer_->Run("PRAGMA wal_checkpoint(TRUNCATE)"), "ok");
  Watch();
  ASSERT_EQ(writer_->Run(WithPageTurns("UPDATE Bookmark SET Hidden = 'true' WHERE BookmarkID = 'mark-8-4'")), "ok");
  ASSERT_EQ(writer_->Run("PRAGMA wal_checkpoint(TRUNCATE)"), "ok");
  ASSERT_EQ(writer_->Run(PageTurn(3)), "ok");
  EXPECT_TRUE(MayHaveChanged());

  // The same across the last connection's close, which deletes the -wal.
  reopen();
  Watch();
  ASSERT_EQ(writer_->Run(WithPageTurns("UPDATE Bookmark SET Hidden = 'true' WHERE BookmarkID = 'mark-9-4'")), "ok");
  reopen();
  ASSERT_EQ(writer_->Run(PageTurn(4)), "ok");
  EXPECT_TRUE(MayHaveChanged());
}

}  // namespace
}  // namespace bindle::kobo
