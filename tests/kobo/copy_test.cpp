#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "kobo/fixture/kobo_fixture.h"
#include "kobo/reader.h"
#include "kobo/stream_copy.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace bindle::kobo {
namespace {

using support::ReadFile;
using support::TempDir;
using support::WriteFile;

// A few MB of bytes that differ from block to block, not a multiple of any
// buffer size, so a lost, repeated or short chunk shows.
std::string PatternedBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

TEST(CopyDatabase, CopiesTheWholeFileOverALongerOldCopy) {
  TempDir dir;
  const std::string content = PatternedBytes(3 * 1024 * 1024 + 12345);
  WriteFile(dir / "KoboReader.sqlite", content);
  WriteFile(dir / "snapshot.db", std::string(5 * 1024 * 1024, 'x'));

  Result<CopyOutcome> copied = CopyDatabase(dir / "KoboReader.sqlite", dir / "snapshot.db");
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_FALSE(copied->unchanged);
  EXPECT_TRUE(ReadFile(dir / "snapshot.db") == content);
}

TEST(CopyDatabase, CreatesTheCopyWithModeLessUmask) {
  TempDir dir;
  WriteFile(dir / "KoboReader.sqlite", "");
  mode_t old = ::umask(027);
  Result<CopyOutcome> copied = CopyDatabase(dir / "KoboReader.sqlite", dir / "snapshot.db");
  ::umask(old);
  ASSERT_TRUE(copied);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "snapshot.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(StreamCopy, EveryStrategyCopiesTheSameBytes) {
  TempDir dir;
  const std::string content = PatternedBytes(1024 * 1024 + 777);
  WriteFile(dir / "in", content);
  for (CopyStrategy strategy : {CopyStrategy::kBest, CopyStrategy::kSendfile, CopyStrategy::kReadWrite}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    Status copied = StreamCopy(in, out, "in", "out", strategy);
    ::close(out);
    ::close(in);
    ASSERT_TRUE(copied) << copied.error().Text();
    EXPECT_TRUE(ReadFile(dir / "out") == content);
  }
}

TEST(CopyDatabase, MissingSourceLeavesTheOldCopyAlone) {
  TempDir dir;
  WriteFile(dir / "snapshot.db", "previous copy");
  WriteFile(dir / "snapshot.db-wal", "previous wal");

  Result<CopyOutcome> copied = CopyDatabase(dir / "missing.sqlite", dir / "snapshot.db");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Text(),
            "open kobo database: open " + (dir / "missing.sqlite") + ": No such file or directory");
  EXPECT_EQ(copied.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(ReadFile(dir / "snapshot.db"), "previous copy");
  EXPECT_EQ(ReadFile(dir / "snapshot.db-wal"), "previous wal");
}

// At the copy, and at its -wal, written when the library has one.
TEST(CopyDatabase, RefusesALinkPlantedAtTheCopy) {
  struct Case {
    const char* link;
    const char* context;
  };
  for (const Case& c : {Case{"snapshot.db", "create temp database"}, Case{"snapshot.db-wal", "copy database"}}) {
    SCOPED_TRACE(c.link);
    TempDir dir;
    // A library open in WAL mode, with a commit in its -wal.
    auto library = fixture::LibraryBuilder::Create(dir / "KoboReader.sqlite");
    ASSERT_TRUE(library);
    ASSERT_TRUE(library->HoldWal());
    ASSERT_TRUE(library->AddBook({.content_id = "book"}));
    WriteFile(dir / "victim", "precious");
    std::filesystem::create_symlink(dir / "victim", dir / c.link);

    Result<CopyOutcome> copied = CopyDatabase(dir / "KoboReader.sqlite", dir / "snapshot.db");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().Text(),
              std::string(c.context) + ": open " + (dir / c.link) + ": Too many levels of symbolic links");
    EXPECT_EQ(ReadFile(dir / "victim"), "precious");
  }
  TempDir dir;
  std::filesystem::create_symlink(dir / "victim", dir / "snapshot.db");
  EXPECT_FALSE(OpenDatabase(dir / "snapshot.db")) << "the driver must not follow it either";
}

TEST(CopyDatabase, CopyThatCannotBeCreated) {
  TempDir dir;
  WriteFile(dir / "KoboReader.sqlite", "library");
  Result<CopyOutcome> copied = CopyDatabase(dir / "KoboReader.sqlite", dir / "no/such/folder.db");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Text(),
            "create temp database: open " + (dir / "no/such/folder.db") + ": No such file or directory");
}

TEST(CopyDatabase, UnreadableSourceFailsTheCopy) {
  TempDir dir;
  std::filesystem::create_directory(dir / "KoboReader.sqlite");
  Result<CopyOutcome> copied = CopyDatabase(dir / "KoboReader.sqlite", dir / "snapshot.db");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Text().rfind("copy database: ", 0), 0u) << copied.error().Text();
  EXPECT_NE(copied.error().Text().find("Is a directory"), std::string::npos) << copied.error().Text();
}

// A write that fails part-way, onto no copy and onto an older one. The file
// size limit stands in for a full /tmp.
TEST(CopyDatabase, FailedWriteFailsTheCopy) {
  TempDir dir;
  WriteFile(dir / "KoboReader.sqlite", PatternedBytes(300000));
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  for (std::size_t old_copy : {std::size_t{0}, std::size_t{100}}) {
    SCOPED_TRACE(old_copy);
    WriteFile(dir / "snapshot.db", std::string(old_copy, 'x'));
    struct rlimit limit = old_limit;
    limit.rlim_cur = 200000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    Result<CopyOutcome> copied = CopyDatabase(dir / "KoboReader.sqlite", dir / "snapshot.db");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().Text().rfind("copy database: ", 0), 0u) << copied.error().Text();
    EXPECT_NE(copied.error().Text().find("File too large"), std::string::npos) << copied.error().Text();
  }
  std::signal(SIGXFSZ, old_handler);
}

// An existing copy is brought up to date in place; it reports whether it
// already held the source's bytes, whatever the two lengths.
TEST(CopyDatabase, RewritesOnlyWhatDiffersAndSaysWhenNothingDid) {
  const std::string library = PatternedBytes(3 * 65536 + 1000);
  std::string late_change = library;
  late_change[2 * 65536 + 7] ^= 1;
  struct Case {
    const char* name;
    std::string old_copy;
    bool unchanged;
  };
  const Case cases[] = {
      {"same bytes", library, true},
      {"one byte differs in a later block", late_change, false},
      {"old copy longer", library + "tail", false},
      {"old copy shorter", library.substr(0, 65536 + 3), false},
      {"old copy a different file", PatternedBytes(10) + std::string(500000, 'y'), false},
      {"no old copy", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "KoboReader.sqlite", library);
    WriteFile(dir / "snapshot.db", c.old_copy);
    Result<CopyOutcome> copied = CopyDatabase(dir / "KoboReader.sqlite", dir / "snapshot.db");
    ASSERT_TRUE(copied) << copied.error().Text();
    EXPECT_EQ(copied->unchanged, c.unchanged);
    EXPECT_TRUE(ReadFile(dir / "snapshot.db") == library);
  }
}

// The stamp a copy finds equals the one taken after the last pass only when
// nothing wrote to the snapshot in between.
TEST(CopyDatabase, StampShowsAnyWriteBetweenTwoCopies) {
  TempDir dir;
  const std::string snapshot = dir / "snapshot.db";
  WriteFile(dir / "KoboReader.sqlite", PatternedBytes(100000));
  ASSERT_TRUE(CopyDatabase(dir / "KoboReader.sqlite", snapshot));
  const SnapshotStamp after_pass = StampSnapshot(snapshot);

  Result<CopyOutcome> untouched = CopyDatabase(dir / "KoboReader.sqlite", snapshot);
  ASSERT_TRUE(untouched);
  EXPECT_TRUE(untouched->unchanged);
  EXPECT_EQ(untouched->found, after_pass);

  // Rewritten with the same bytes by someone else: same content, new stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock's coarse tick
  WriteFile(snapshot, ReadFile(dir / "KoboReader.sqlite"));
  Result<CopyOutcome> rewritten = CopyDatabase(dir / "KoboReader.sqlite", snapshot);
  ASSERT_TRUE(rewritten);
  EXPECT_TRUE(rewritten->unchanged);
  EXPECT_FALSE(rewritten->found == after_pass);
}

TEST(CopyDatabase, RefusesAnythingButARegularFileAtTheCopy) {
  TempDir dir;
  WriteFile(dir / "KoboReader.sqlite", PatternedBytes(200000));
  ASSERT_EQ(::mkfifo((dir / "snapshot.db").c_str(), 0600), 0);
  Result<CopyOutcome> copied = CopyDatabase(dir / "KoboReader.sqlite", dir / "snapshot.db");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Text(), "create temp database: " + (dir / "snapshot.db") + " is not a regular file");
}

std::vector<std::string> BookIds(const std::string& snapshot) {
  std::vector<std::string> ids;
  auto db = OpenDatabase(snapshot);
  EXPECT_TRUE(db);
  if (!db) return ids;
  auto books = QueryBooks(*db);
  EXPECT_TRUE(books) << books.error().Text();
  if (books) {
    for (const Book& book : *books) ids.push_back(book.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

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

// Commits the e-reader's software holds only in its -wal, with its
// connection open, are in the copy; its files are left as they were.
TEST(CopyDatabase, CopiesWhatAnOpenWriterHoldsInItsWal) {
  TempDir dir;
  std::filesystem::create_directory(dir / "kobo");
  const std::string source = dir / "kobo/KoboReader.sqlite";
  auto library = fixture::LibraryBuilder::Create(source);
  ASSERT_TRUE(library) << library.error().Text();
  fixture::BookRow checkpointed{.content_id = "book-in-main-file"};
  ASSERT_TRUE(library->AddBook(checkpointed));
  ASSERT_TRUE(library->AddBookmark({.volume_id = checkpointed.content_id}));
  ASSERT_TRUE(library->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  ASSERT_TRUE(library->HoldWal());
  fixture::BookRow pending{.content_id = "book-only-in-wal"};
  ASSERT_TRUE(library->AddBook(pending));
  ASSERT_TRUE(library->AddBookmark({.volume_id = pending.content_id}));
  const auto before = FilesIn(dir / "kobo");

  Result<CopyOutcome> copied = CopyDatabase(source, dir / "snapshot.db");
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_EQ(BookIds(dir / "snapshot.db"), (std::vector<std::string>{"book-in-main-file", "book-only-in-wal"}));
  EXPECT_TRUE(FilesIn(dir / "kobo") == before);

  // Hidden in the -wal too: the next copy sees it, and says it changed.
  ASSERT_TRUE(library->Exec("UPDATE Bookmark SET Hidden = 'true' WHERE VolumeID = 'book-in-main-file'"));
  Result<CopyOutcome> again = CopyDatabase(source, dir / "snapshot.db");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->unchanged);
  EXPECT_EQ(BookIds(dir / "snapshot.db"), (std::vector<std::string>{"book-only-in-wal"}));
}

// The reading software's -wal is empty after each of its truncating
// checkpoints, with its connection still open: copying that library twice
// finds nothing changed, so the next pass may reuse the last one's answers.
TEST(CopyDatabase, FindsNothingChangedWhenAnOpenWritersWalIsEmpty) {
  TempDir dir;
  std::filesystem::create_directory(dir / "kobo");
  const std::string source = dir / "kobo/KoboReader.sqlite";
  auto library = fixture::LibraryBuilder::Create(source);
  ASSERT_TRUE(library) << library.error().Text();
  ASSERT_TRUE(library->AddBook({.content_id = "book"}));
  ASSERT_TRUE(library->AddBookmark({.volume_id = "book"}));
  ASSERT_TRUE(library->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  ASSERT_TRUE(library->HoldWal());
  ASSERT_EQ(std::filesystem::file_size(source + "-wal"), 0u);

  Result<CopyOutcome> first = CopyDatabase(source, dir / "snapshot.db");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->unchanged);
  EXPECT_EQ(BookIds(dir / "snapshot.db"), (std::vector<std::string>{"book"}));
  Result<CopyOutcome> again = CopyDatabase(source, dir / "snapshot.db");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->unchanged);
}

// With nobody holding the library open, the copy creates nothing beside it,
// in either journal mode, and copying it twice finds nothing changed.
TEST(CopyDatabase, LeavesNoFileBesideALibraryNobodyHasOpen) {
  for (fixture::JournalMode mode : {fixture::JournalMode::kWal, fixture::JournalMode::kDelete}) {
    SCOPED_TRACE(mode == fixture::JournalMode::kWal ? "wal" : "delete");
    TempDir dir;
    std::filesystem::create_directory(dir / "kobo");
    const std::string source = dir / "kobo/KoboReader.sqlite";
    {
      auto library = fixture::LibraryBuilder::Create(source, fixture::ColorColumn::kPresent, mode);
      ASSERT_TRUE(library);
      ASSERT_TRUE(library->AddBook({.content_id = "book"}));
      ASSERT_TRUE(library->AddBookmark({.volume_id = "book"}));
      ASSERT_TRUE(library->Close());
    }
    const auto before = FilesIn(dir / "kobo");
    ASSERT_EQ(before.size(), 1u);

    ASSERT_TRUE(CopyDatabase(source, dir / "snapshot.db"));
    EXPECT_EQ(BookIds(dir / "snapshot.db"), (std::vector<std::string>{"book"}));
    Result<CopyOutcome> again = CopyDatabase(source, dir / "snapshot.db");
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(again->unchanged);
    EXPECT_TRUE(FilesIn(dir / "kobo") == before);
  }
}

// A writer in another process holding the library's exclusive lock, its
// transaction spilled into the main file: the copy gives up after its
// attempts, and the snapshot never holds the uncommitted rows.
TEST(CopyDatabase, GivesUpOnALibraryAWriterHoldsExclusively) {
  TempDir dir;
  const std::string source = dir / "KoboReader.sqlite";
  {
    auto library = fixture::LibraryBuilder::Create(source, fixture::ColorColumn::kPresent,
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
    sqlite3_open(source.c_str(), &db);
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
  struct stat st {};
  ASSERT_EQ(::stat((source + "-journal").c_str(), &st), 0) << "the writer must have begun writing";

  Result<CopyOutcome> copied = CopyDatabase(source, dir / "snapshot.db", {.attempts = 3, .first_pause = std::chrono::milliseconds(5)});
  (void)!::write(done[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Text(), "copy database: " + source + ": database is locked (gave up after 3 attempts)");

  // The writer gone, its hot journal rolled back by the next reader that may
  // write: the committed state is copied.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(source.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM content", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_TRUE(CopyDatabase(source, dir / "snapshot.db"));
  EXPECT_EQ(BookIds(dir / "snapshot.db"), (std::vector<std::string>{"committed"}));
}

// A connection killed with the snapshot open leaves its -wal behind; the next
// snapshot must not have those pages replayed onto it.
TEST(CopyDatabase, SideFilesOfAnEarlierSnapshotAreNotReplayed) {
  TempDir dir;
  const std::string snapshot = dir / "snapshot.db";
  {
    auto old = fixture::LibraryBuilder::Create(dir / "old.sqlite");
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    ASSERT_TRUE(old->HoldWal());
    for (int i = 0; i < 50; ++i) {
      fixture::BookRow row{.content_id = "old-" + std::to_string(i)};
      ASSERT_TRUE(old->AddBook(row));
      ASSERT_TRUE(old->AddBookmark({.volume_id = row.content_id}));
    }
    std::filesystem::copy_file(dir / "old.sqlite", snapshot);
    std::filesystem::copy_file(dir / "old.sqlite-wal", snapshot + "-wal");
  }
  ASSERT_TRUE(fixture::WriteSampleLibrary(dir / "KoboReader.sqlite"));

  ASSERT_TRUE(CopyDatabase(dir / "KoboReader.sqlite", snapshot));
  auto db = OpenDatabase(snapshot);
  ASSERT_TRUE(db);
  auto books = QueryBooks(*db);
  ASSERT_TRUE(books) << books.error().Text();
  ASSERT_EQ(books->size(), 3u);
  EXPECT_EQ((*books)[0].title, "The Salt Orchard");
}

}  // namespace
}  // namespace bindle::kobo
