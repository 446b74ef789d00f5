#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "kobo/fixture/kobo_fixture.h"
#include "kobo/reader.h"
#include "kobo/stamp.h"
#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace bindle::kobo {
namespace {

using support::ReadFile;
using support::TempDir;

// Every file beside the library, with its bytes; only the names of -shm
// files, where SQLite's readers keep their read marks.
std::map<std::string, std::string> FilesIn(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const bool shm = name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0;
    files[name] = shm ? std::string() : ReadFile(entry.path().string());
  }
  return files;
}

// The open descriptors of this process whose target lies under `folder`.
int DescriptorsUnder(const std::string& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(folder)) ++count;
  }
  return count;
}

std::vector<std::string> BookIds(Database& db) {
  std::vector<std::string> ids;
  auto books = QueryBooks(db);
  EXPECT_TRUE(books) << books.error().Text();
  if (books) {
    for (const Book& book : *books) ids.push_back(book.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

class InPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(dir_ / "kobo"); }

  std::string source() const { return dir_ / "kobo/KoboReader.sqlite"; }

  std::unique_ptr<Database> Open() {
    auto db = OpenDatabase(source(), base::SystemClock());
    EXPECT_TRUE(db) << db.error().Text();
    return db ? std::move(*db) : nullptr;
  }

  // A library at source() in `mode` with one book, "book", and one
  // highlight of it, left open for more changes.
  Result<fixture::LibraryBuilder> OneBookLibrary(fixture::JournalMode mode) {
    Result<fixture::LibraryBuilder> library =
        fixture::LibraryBuilder::Create(source(), fixture::ColorColumn::kPresent, mode);
    if (!library) return library;
    RETURN_IF_ERROR(library->AddBook({.content_id = "book"}));
    RETURN_IF_ERROR(library->AddBookmark({.volume_id = "book"}));
    return library;
  }

  TempDir dir_;
};

// Commits the e-reader's software holds only in its -wal, with its
// connection open, are read; a read holds its state while the writer goes
// on; its files are left as they were and nothing stays open afterwards.
TEST_F(InPlaceTest, ReadsWhatAnOpenWriterHoldsInItsWalAndHoldsItsState) {
  auto library = fixture::LibraryBuilder::Create(source());
  ASSERT_TRUE(library) << library.error().Text();
  fixture::BookRow checkpointed{.content_id = "book-in-main-file"};
  ASSERT_TRUE(library->AddBook(checkpointed));
  ASSERT_TRUE(library->AddBookmark({.volume_id = checkpointed.content_id}));
  ASSERT_TRUE(library->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  ASSERT_TRUE(library->HoldWal());
  fixture::BookRow pending{.content_id = "book-only-in-wal"};
  ASSERT_TRUE(library->AddBook(pending));
  ASSERT_TRUE(library->AddBookmark({.volume_id = pending.content_id}));
  const auto before = FilesIn(dir_ / "kobo");

  auto db = Open();
  ASSERT_TRUE(db->BeginRead());
  EXPECT_EQ(BookIds(*db), (std::vector<std::string>{"book-in-main-file", "book-only-in-wal"}));
  // A commit while the read is held is not seen by it.
  ASSERT_TRUE(library->Exec("UPDATE Bookmark SET Hidden = 'true' WHERE VolumeID = 'book-in-main-file'"));
  EXPECT_EQ(BookIds(*db), (std::vector<std::string>{"book-in-main-file", "book-only-in-wal"}));
  ASSERT_TRUE(db->EndRead());

  ASSERT_TRUE(db->BeginRead());
  EXPECT_EQ(BookIds(*db), (std::vector<std::string>{"book-only-in-wal"}));
  ASSERT_TRUE(db->EndRead());
  auto after = FilesIn(dir_ / "kobo");
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(after.count("KoboReader.sqlite-shm"), 1u);
  // SQLite defers closing a descriptor while a connection of the same
  // process (here the writer) holds locks on the file; on the device the
  // writer is another process.
  ASSERT_TRUE(library->Close());
  EXPECT_EQ(DescriptorsUnder(dir_ / "kobo"), 0);
}

// With nobody holding the library open, reading it creates nothing beside
// it, in either journal mode, and changes none of its bytes.
TEST_F(InPlaceTest, LeavesNoFileBesideALibraryNobodyHasOpen) {
  for (fixture::JournalMode mode : {fixture::JournalMode::kWal, fixture::JournalMode::kDelete}) {
    SCOPED_TRACE(mode == fixture::JournalMode::kWal ? "wal" : "delete");
    {
      auto library = OneBookLibrary(mode);
      ASSERT_TRUE(library) << library.error().Text();
      ASSERT_TRUE(library->Close());
    }
    const auto before = FilesIn(dir_ / "kobo");
    ASSERT_EQ(before.size(), 1u);

    auto db = Open();
    ASSERT_TRUE(db->BeginRead());
    EXPECT_EQ(BookIds(*db), (std::vector<std::string>{"book"}));
    auto highlights = QueryHighlights(*db, "book");
    ASSERT_TRUE(highlights) << highlights.error().Text();
    EXPECT_EQ(highlights->size(), 1u);
    EXPECT_TRUE(db->EndRead());
    EXPECT_TRUE(FilesIn(dir_ / "kobo") == before);
    EXPECT_EQ(DescriptorsUnder(dir_ / "kobo"), 0);
  }
}

// A WAL library nobody had open is read by hand; when the e-reader's
// software opens it and commits meanwhile, the read does not stand, and the
// next one sees the commit.
TEST_F(InPlaceTest, AReadByHandDoesNotStandWhenTheLibraryWasOpenedMeanwhile) {
  {
    auto library = fixture::LibraryBuilder::Create(source());
    ASSERT_TRUE(library);
    ASSERT_TRUE(library->AddBook({.content_id = "old"}));
    ASSERT_TRUE(library->AddBookmark({.volume_id = "old"}));
    ASSERT_TRUE(library->Close());
  }
  auto db = Open();
  ASSERT_TRUE(db->BeginRead());
  EXPECT_EQ(BookIds(*db), (std::vector<std::string>{"old"}));

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(source().c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "UPDATE content SET ContentID = 'new' WHERE ContentID = 'old';"
                                 "UPDATE Bookmark SET VolumeID = 'new'", nullptr, nullptr, nullptr), SQLITE_OK);
  Status ended = db->EndRead();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code(), ErrorCode::kBusy) << ended.error().Text();

  ASSERT_TRUE(db->BeginRead());
  EXPECT_EQ(BookIds(*db), (std::vector<std::string>{"new"}));
  EXPECT_TRUE(db->EndRead());
  sqlite3_close(writer);
}

// A writer in another process holding the library's exclusive lock, its
// transaction spilled into the main file: the read gives up after its
// attempts and never sees the uncommitted rows; once the writer is gone, its
// hot journal stops the read-only reader until a writer rolls it back.
TEST_F(InPlaceTest, GivesUpOnALibraryAWriterHoldsExclusively) {
  {
    auto library = fixture::LibraryBuilder::Create(source(), fixture::ColorColumn::kPresent,
                                                   fixture::JournalMode::kDelete);
    ASSERT_TRUE(library);
    ASSERT_TRUE(library->AddBook({.content_id = "committed"}));
    ASSERT_TRUE(library->AddBookmark({.volume_id = "committed"}));
    ASSERT_TRUE(library->Close());
  }
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(source().c_str(), &db);
    int rc = sqlite3_exec(db,
                          "PRAGMA cache_size=2; BEGIN EXCLUSIVE;"
                          "CREATE TABLE spill(x); INSERT INTO spill SELECT randomblob(900) FROM"
                          " (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) SELECT i FROM n);"
                          "UPDATE Bookmark SET Hidden = 'true';",
                          nullptr, nullptr, nullptr);
    char byte = rc == SQLITE_OK ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);
    ::_exit(0);  // the transaction is never committed
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  ASSERT_TRUE(std::filesystem::exists(source() + "-journal")) << "the writer must have begun writing";

  auto db = Open();
  const ReadLimits quick{.attempts = 3, .first_pause = std::chrono::milliseconds(5)};
  Status began = db->BeginRead(quick);
  EXPECT_EQ(DescriptorsUnder(dir_ / "kobo"), 0);
  (void)!::write(done[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(began);
  EXPECT_EQ(began.error().code(), ErrorCode::kBusy) << began.error().Text();
  EXPECT_NE(began.error().Text().find("after 3 attempts"), std::string::npos) << began.error().Text();

  // The writer died: its journal is hot, which only a writer may roll back.
  Status hot = db->BeginRead(quick);
  ASSERT_FALSE(hot);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(source().c_str(), &writer), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(writer, "SELECT count(*) FROM content", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  ASSERT_TRUE(db->BeginRead());
  EXPECT_EQ(BookIds(*db), (std::vector<std::string>{"committed"}));
  EXPECT_TRUE(db->EndRead());
}

// The exit status of another program that tries to commit to `path`: 0 when
// it could, 1 when the library was busy. A program of its own, not a fork:
// a forked child inherits SQLite's record of this process's locks.
int CommitFromAnotherProcess(const std::string& path) {
  const char* script =
      "import sqlite3, sys\n"
      "try:\n"
      "    db = sqlite3.connect(sys.argv[1], timeout=0)\n"
      "    db.execute('UPDATE content SET ReadStatus = 2')\n"
      "    db.commit()\n"
      "except sqlite3.OperationalError as e:\n"
      "    sys.exit(1 if (e.sqlite_errorcode & 0xff) == sqlite3.SQLITE_BUSY else 2)\n";
  const char* argv[] = {"python3", "-c", script, path.c_str(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In rollback mode the read's SHARED lock keeps writers out until it ends:
// the lock taken by hand while the read began must not take SQLite's with it.
TEST_F(InPlaceTest, ARollbackReadKeepsWritersOutUntilItEnds) {
  {
    auto library = OneBookLibrary(fixture::JournalMode::kDelete);
    ASSERT_TRUE(library) << library.error().Text();
    ASSERT_TRUE(library->Close());
  }
  auto db = Open();
  ASSERT_TRUE(db->BeginRead());
  EXPECT_EQ(BookIds(*db), (std::vector<std::string>{"book"}));
  EXPECT_EQ(CommitFromAnotherProcess(source()), 1);
  ASSERT_TRUE(db->EndRead());
  EXPECT_EQ(CommitFromAnotherProcess(source()), 0);
}

TEST_F(InPlaceTest, MissingLibrary) {
  auto db = OpenDatabase(source(), base::SystemClock());
  ASSERT_FALSE(db);
  Result<LibraryStamp> stamp = StampLibrary(source());
  ASSERT_FALSE(stamp);
  EXPECT_EQ(stamp.error().Text(), "open kobo database: open " + source() + ": No such file or directory");
}

// Another thread interrupts a query under way (the storage is leaving).
TEST_F(InPlaceTest, InterruptStopsARunningQuery) {
  ASSERT_TRUE(fixture::WriteSampleLibrary(source()));
  auto db = Open();
  ASSERT_TRUE(db->BeginRead());
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->handle(),
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n) SELECT count(*) FROM n",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  std::thread interrupter([&db] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    db->Interrupt();
  });
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_INTERRUPT);
  interrupter.join();
  sqlite3_finalize(stmt);
  EXPECT_TRUE(db->EndRead());
  EXPECT_EQ(DescriptorsUnder(dir_ / "kobo"), 0);
}

// Stamps taken with nothing committed between them are equal; any commit,
// in either journal mode, makes them differ, even one that leaves the -wal's
// size as it was.
TEST_F(InPlaceTest, StampChangesWithEveryCommitAndOnlyThen) {
  for (fixture::JournalMode mode : {fixture::JournalMode::kWal, fixture::JournalMode::kDelete}) {
    SCOPED_TRACE(mode == fixture::JournalMode::kWal ? "wal" : "delete");
    auto library = OneBookLibrary(mode);
    ASSERT_TRUE(library) << library.error().Text();
    if (mode == fixture::JournalMode::kWal) {
      ASSERT_TRUE(library->HoldWal());
    }

    Result<LibraryStamp> first = StampLibrary(source());
    ASSERT_TRUE(first) << first.error().Text();
    // A reader of its own reads without changing what the stamp sees.
    auto db = Open();
    ASSERT_TRUE(db->BeginRead());
    EXPECT_EQ(BookIds(*db), (std::vector<std::string>{"book"}));
    ASSERT_TRUE(db->EndRead());
    Result<LibraryStamp> second = StampLibrary(source());
    ASSERT_TRUE(second);
    EXPECT_TRUE(*first == *second);

    ASSERT_TRUE(library->Exec("UPDATE content SET ReadStatus = 2 WHERE ContentID = 'book'"));
    Result<LibraryStamp> third = StampLibrary(source());
    ASSERT_TRUE(third);
    EXPECT_FALSE(*second == *third);
    if (mode == fixture::JournalMode::kWal) {
      // A WAL restart writes from the start again: the salts change.
      ASSERT_TRUE(library->Exec("PRAGMA wal_checkpoint(PASSIVE)"));
      Result<LibraryStamp> checkpointed = StampLibrary(source());
      ASSERT_TRUE(library->Exec("UPDATE content SET ReadStatus = 1 WHERE ContentID = 'book'"));
      Result<LibraryStamp> restarted = StampLibrary(source());
      ASSERT_TRUE(checkpointed && restarted);
      EXPECT_FALSE(*checkpointed == *restarted);
    }
    ASSERT_TRUE(library->Close());
  }
}

}  // namespace
}  // namespace bindle::kobo
