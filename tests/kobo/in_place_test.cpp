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
#include "support/python.h"
#include "support/temp_dir.h"

extern char** environ;

namespace bindle::kobo {
namespace {

using support::ReadFile;
using support::RunPython;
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

  // A closed library holding one book, "old", with one highlight.
  Status WriteOldBookLibrary() {
    ASSIGN_OR_RETURN(fixture::LibraryBuilder library, fixture::LibraryBuilder::Create(source()));
    RETURN_IF_ERROR(library.AddBook({.content_id = "old"}));
    RETURN_IF_ERROR(library.AddBookmark({.volume_id = "old"}));
    return library.Close();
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
  ASSERT_TRUE(WriteOldBookLibrary());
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

// The reading software in another program: opens the library (a WAL library
// nobody had open, so it creates the -wal and -shm), commits a change of the
// one book's id from "old" to "new", and closes it.
constexpr const char kCommitAndClose[] =
    "import sqlite3, sys\n"
    "db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=0)\n"
    "db.execute(\"UPDATE content SET ContentID = 'new' WHERE ContentID = 'old'\")\n"
    "db.execute(\"UPDATE Bookmark SET VolumeID = 'new'\")\n"
    "db.close()\n";

// The reading software commits to its library and then stops without
// closing it, its changes still only in the -wal.
constexpr const char kCommitAndDie[] =
    "import os, sqlite3, sys\n"
    "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
    "db.execute('PRAGMA wal_autocheckpoint=0')\n"
    "db.execute(\"UPDATE content SET ContentID = 'new' WHERE ContentID = 'old'\")\n"
    "db.execute(\"UPDATE Bookmark SET VolumeID = 'new'\")\n"
    "os._exit(0)\n";

// A rollback-mode writer that dies in the middle of a transaction large
// enough to have spilled into the main file: its -journal is left hot.
constexpr const char kDieMidWrite[] =
    "import os, sqlite3, sys\n"
    "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
    "db.execute('PRAGMA cache_size=2')\n"
    "db.execute('BEGIN EXCLUSIVE')\n"
    "db.execute('CREATE TABLE spill(x)')\n"
    "db.execute('INSERT INTO spill SELECT randomblob(900) FROM (WITH RECURSIVE n(i) AS'\n"
    "           ' (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) SELECT i FROM n)')\n"
    "db.execute(\"UPDATE Bookmark SET Hidden = 'true'\")\n"
    "os._exit(0)\n";

// Another program opens, commits to and closes a WAL library that nobody had
// open while it is read by hand. The read's lock keeps that program's close
// from checkpointing and removing the side files, so the read learns that it
// did not stand. The lock must hold even when this process opened and closed
// the library meanwhile (a stamp, another reader's probe): with a descriptor
// of its own, any such close would have dropped it, the other program would
// have checkpointed into the file being read and removed the side files, and
// the read would have passed for one that stood.
TEST_F(InPlaceTest, ACommitByAnotherProgramDuringAReadByHandIsNoticed) {
  for (bool opened_meanwhile : {false, true}) {
    SCOPED_TRACE(opened_meanwhile ? "this process opened the library meanwhile" : "alone");
    Status written = WriteOldBookLibrary();
    ASSERT_TRUE(written) << written.error().Text();
    auto db = Open();
    ASSERT_TRUE(db->BeginRead());
    EXPECT_EQ(BookIds(*db), (std::vector<std::string>{"old"}));
    if (opened_meanwhile) {
      ASSERT_TRUE(StampLibrary(source()));
      ASSERT_TRUE(OpenDatabase(source(), base::SystemClock()));
    }
    ASSERT_EQ(RunPython(kCommitAndClose, {source()}), 0);
    EXPECT_TRUE(std::filesystem::exists(source() + "-wal")) << "the other program checkpointed on close";
    Status ended = db->EndRead();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code(), ErrorCode::kBusy) << ended.error().Text();

    ASSERT_TRUE(db->BeginRead());
    EXPECT_EQ(BookIds(*db), (std::vector<std::string>{"new"}));
    EXPECT_TRUE(db->EndRead());
    EXPECT_EQ(DescriptorsUnder(dir_ / "kobo"), 0);
  }
}

// Two libraries that only the e-reader's software can put right, and that
// no lock keeps from being read: a -wal holding commits with no -shm beside it
// (the reading software stopped without closing the library, and the library
// came back without its -shm, as a desktop tool copies it), and a -journal
// left hot by a writer that died mid-write, read through SQLite or by hand
// (a leftover empty -wal beside the library). Each read fails at once and says
// why, and nothing is read, created or changed.
TEST_F(InPlaceTest, ALibraryOnlyItsOwnerCanRecoverFailsAndSaysWhy) {
  struct Case {
    const char* name;
    fixture::JournalMode mode;
    const char* script;
    bool remove_shm;
    bool empty_wal;
    const char* says;
  };
  const Case cases[] = {
      {"-wal without -shm", fixture::JournalMode::kWal, kCommitAndDie, true, false,
       "-wal holds changes but no -shm is beside it"},
      {"hot -journal", fixture::JournalMode::kDelete, kDieMidWrite, false, false, "-journal holds a write left"},
      {"hot -journal, empty -wal", fixture::JournalMode::kDelete, kDieMidWrite, false, true,
       "-journal holds a write left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto library = fixture::LibraryBuilder::Create(source(), fixture::ColorColumn::kPresent, c.mode);
      ASSERT_TRUE(library) << library.error().Text();
      ASSERT_TRUE(library->AddBook({.content_id = "old"}));
      ASSERT_TRUE(library->AddBookmark({.volume_id = "old"}));
      ASSERT_TRUE(library->Close());
    }
    ASSERT_EQ(RunPython(c.script, {source()}), 0);
    if (c.remove_shm) {
      ASSERT_TRUE(std::filesystem::remove(source() + "-shm"));
    }
    if (c.empty_wal) support::WriteFile(source() + "-wal", "");
    const auto before = FilesIn(dir_ / "kobo");

    auto db = Open();
    Status began = db->BeginRead();
    ASSERT_FALSE(began) << "read what only the e-reader's software may recover";
    EXPECT_NE(began.error().Text().find(c.says), std::string::npos) << began.error().Text();
    EXPECT_EQ(began.error().Text().find("locked"), std::string::npos) << began.error().Text();
    EXPECT_TRUE(FilesIn(dir_ / "kobo") == before);
    EXPECT_EQ(DescriptorsUnder(dir_ / "kobo"), 0);
  }
}

}  // namespace
}  // namespace bindle::kobo
