#include "sync/library_skip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kobo/fixture/kobo_fixture.h"
#include "kobo/fixture/process_writer.h"
#include "sync/library_read.h"
#include "support/temp_dir.h"

namespace bindle::sync {
namespace {

using kobo::fixture::ProcessWriter;

// What a pass takes from the answers: each book's id, last-read time and
// summary, in order, and the ids no book of the user's.
std::vector<std::string> Describe(const LibraryAnswers& answers) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < answers.books.size(); ++i) {
    const auto& sum = answers.highlights[i];
    lines.push_back(answers.books[i].id + " " + answers.books[i].last_read + " " + answers.books[i].title + " " +
                    (sum ? std::to_string(sum->count) + "@" + std::to_string(sum->newest) : "unread"));
  }
  return lines;
}

class LibrarySkipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "kobo");
    auto library = kobo::fixture::LibraryBuilder::Create(path());
    ASSERT_TRUE(library) << library.error().Text();
    for (int b = 0; b < 6; ++b) {
      kobo::fixture::BookRow book{.content_id = "book-" + std::to_string(b),
                                  .date_last_read = "2024-06-0" + std::to_string(b + 1) + "T10:00:00Z"};
      // Equally recent books keep their order, and one book is no book of
      // the user's yet (never downloaded) though it has highlights.
      if (b >= 4) book.date_last_read = "2024-05-01T10:00:00Z";
      if (b == 5) book.user_id = "";
      ASSERT_TRUE(library->AddBook(book));
      ASSERT_TRUE(library->AddChapters(book, 30));
      for (int h = 0; h <= b; ++h) {
        ASSERT_TRUE(library->AddBookmark({.bookmark_id = "mark-" + std::to_string(b) + "-" + std::to_string(h),
                                          .volume_id = book.content_id,
                                          .date_created = "2024-06-0" + std::to_string(h + 1) + "T08:00:00.000"}));
      }
    }
    ASSERT_TRUE(library->Close());
    writer_ = std::make_unique<ProcessWriter>(path());
    ASSERT_TRUE(writer_->started());
    ASSERT_EQ(writer_->Run("UPDATE content SET ___PercentRead = 1 WHERE ContentID = 'book-0'"), "ok");
    auto db = kobo::OpenDatabase(path(), base::SystemClock());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }

  std::string path() const { return dir_ / "kobo/KoboReader.sqlite"; }

  // A pass that reads the library in full, as the service runs it.
  void FullRead() {
    std::optional<kobo::WalMark> mark = kobo::MarkWal(path());
    ASSERT_TRUE(mark);
    auto read = ReadLibrary(*db_, gate_, std::chrono::milliseconds(200));
    ASSERT_TRUE(read) << read.error().error.Text();
    memo_.Keep(std::move(*read));
    WatchHighlights(memo_, *db_, gate_, mark);
    ASSERT_NE(memo_.watch(), nullptr);
  }

  // A pass that tries to keep the highlights' summaries.
  const LibraryAnswers* Reuse() {
    Result<kobo::LibraryStamp> stamp = kobo::StampLibrary(path());
    EXPECT_TRUE(stamp);
    return ReuseHighlights(
        memo_, path(),
        [this]() -> Result<kobo::Database*> {
          ++opened_;
          return db_.get();
        },
        gate_, *stamp, kobo::MarkWal(path()));
  }

  std::vector<std::string> ReadInFull() {
    auto read = ReadLibrary(*db_, gate_, std::chrono::milliseconds(200));
    EXPECT_TRUE(read);
    return read ? Describe(*read) : std::vector<std::string>{};
  }

  support::TempDir dir_;
  std::unique_ptr<ProcessWriter> writer_;
  std::unique_ptr<kobo::Database> db_;
  kobo::LibraryGate gate_{"/"};
  LibraryMemo memo_;
  int opened_ = 0;  // how often Reuse asked for the library
};

// Commits that change the books' rows but no highlight: the books are
// listed again (new order, new titles, a book that became the user's) with
// the summaries of the earlier read, exactly as a full read lists them.
TEST_F(LibrarySkipTest, BooksChangedWithoutHighlightsAreListedAsAFullReadListsThem) {
  FullRead();
  ASSERT_EQ(writer_->Run("BEGIN; UPDATE content SET DateLastRead = '2024-07-01T10:00:00Z', ___PercentRead = 40 "
                         "WHERE ContentID = 'book-1'; UPDATE content SET Title = 'Renamed' WHERE ContentID = "
                         "'book-2'; UPDATE content SET ___UserID = 'adobe_user' WHERE ContentID = 'book-5'; COMMIT;"),
            "ok");
  ASSERT_EQ(writer_->Run("UPDATE content SET ___UserID = 'removed' WHERE ContentID = 'book-3'"), "ok");
  const LibraryAnswers* reused = Reuse();
  ASSERT_NE(reused, nullptr);
  const std::vector<std::string> full = ReadInFull();
  EXPECT_EQ(Describe(*reused), full);
  ASSERT_EQ(full.size(), 5u);
  EXPECT_EQ(full[0].substr(0, 6), "book-1");

  // The next commit is judged from where this pass left off.
  ASSERT_EQ(writer_->Run("UPDATE content SET ___PercentRead = 41 WHERE ContentID = 'book-1'"), "ok");
  EXPECT_NE(Reuse(), nullptr);
  ASSERT_EQ(writer_->Run("BEGIN; UPDATE content SET ___PercentRead = 42 WHERE ContentID = 'book-1'; "
                         "UPDATE Bookmark SET Hidden = 'true' WHERE BookmarkID = 'mark-4-0'; COMMIT;"),
            "ok");
  EXPECT_EQ(Reuse(), nullptr);
}

// A book row is known by the print of the values it was read with: a page
// turn that leaves them as they were needs no read of the library at all
// (the storage is gone meanwhile, and nothing fails), a change to one of
// them is read and listed as a full read lists it.
TEST_F(LibrarySkipTest, ABookRowWithTheValuesLastReadIsNotReadAgain) {
  auto turn = [this](int n, const std::string& also = "") {
    ASSERT_EQ(writer_->Run("UPDATE content SET ___PercentRead = " + std::to_string(n) + also +
                           " WHERE ContentID = 'book-0'"),
              "ok");
  };
  // Reused with the storage gone, and without opening the library.
  auto reuse_unmounted = [this] {
    gate_.SetMounted(false);
    opened_ = 0;
    const bool reused = Reuse() != nullptr;
    gate_.SetMounted(true);
    return reused && opened_ == 0;
  };
  FullRead();
  turn(2);
  EXPECT_TRUE(reuse_unmounted()) << "a page turn read the book again";

  turn(4, ", Title = 'Renamed'");
  const LibraryAnswers* reused = Reuse();
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(Describe(*reused), ReadInFull());
  turn(5);
  EXPECT_TRUE(reuse_unmounted());
  turn(6, ", DateLastRead = '2024-09-01T10:00:00Z'");
  EXPECT_FALSE(reuse_unmounted()) << "a new last-read time was not read";
}

// A change that SQLite writes into a row's overflow pages alone names no
// book: every book is listed again. A book row removed is a full read.
TEST_F(LibrarySkipTest, BookRowsThePagesCannotNameAreListedAgainAndRemovedOnesReadInFull) {
  ASSERT_EQ(writer_->Run("UPDATE content SET Description = '" + std::string(3000, 'd') +
                         "' WHERE ContentID = 'book-2'"),
            "ok");
  FullRead();
  ASSERT_EQ(writer_->Run("UPDATE content SET DateLastRead = '2024-08-01T10:00:00Z' WHERE ContentID = 'book-2'"), "ok");
  const LibraryAnswers* reused = Reuse();
  ASSERT_NE(reused, nullptr);
  const std::vector<std::string> full = ReadInFull();
  EXPECT_EQ(Describe(*reused), full);
  EXPECT_EQ(full[0].substr(0, 6), "book-2");

  ASSERT_EQ(writer_->Run("DELETE FROM content WHERE ContentID = 'book-1'"), "ok");
  EXPECT_EQ(Reuse(), nullptr);
}

TEST_F(LibrarySkipTest, NothingIsReusedWithoutAWatch) {
  auto read = ReadLibrary(*db_, gate_, std::chrono::milliseconds(200));
  ASSERT_TRUE(read);
  memo_.Keep(std::move(*read));
  ASSERT_EQ(writer_->Run("UPDATE content SET ___PercentRead = 3 WHERE ContentID = 'book-0'"), "ok");
  EXPECT_EQ(Reuse(), nullptr);
  // Forgetting (the storage left) drops the watch with the answers.
  FullRead();
  memo_.Forget();
  EXPECT_EQ(Reuse(), nullptr);
}

}  // namespace
}  // namespace bindle::sync
