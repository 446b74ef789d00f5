#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "kobo/fixture/kobo_fixture.h"
#include "kobo/reader.h"
#include "kobo/stream_copy.h"
#include "kobo/temp_dir.h"

namespace bindle::kobo {
namespace {

// A few MB of bytes that differ from block to block, not a multiple of any
// buffer size, so a lost, repeated or short chunk shows.
std::string patternedBytes(std::size_t size) {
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
  const std::string content = patternedBytes(3 * 1024 * 1024 + 12345);
  WriteFile(dir / "KoboReader.sqlite", content);
  WriteFile(dir / "snapshot.db", std::string(5 * 1024 * 1024, 'x'));

  ASSERT_TRUE(CopyDatabase(dir / "KoboReader.sqlite", dir / "snapshot.db"));
  EXPECT_TRUE(ReadFile(dir / "snapshot.db") == content);
}

TEST(CopyDatabase, CreatesTheCopyWithModeLessUmask) {
  TempDir dir;
  WriteFile(dir / "KoboReader.sqlite", "");
  mode_t old = ::umask(027);
  Status copied = CopyDatabase(dir / "KoboReader.sqlite", dir / "snapshot.db");
  ::umask(old);
  ASSERT_TRUE(copied);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "snapshot.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(StreamCopy, EveryStrategyCopiesTheSameBytes) {
  TempDir dir;
  const std::string content = patternedBytes(1024 * 1024 + 777);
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

  Status copied = CopyDatabase(dir / "missing.sqlite", dir / "snapshot.db");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Text(),
            "open kobo database: open " + (dir / "missing.sqlite") + ": No such file or directory");
  EXPECT_EQ(copied.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(ReadFile(dir / "snapshot.db"), "previous copy");
  EXPECT_EQ(ReadFile(dir / "snapshot.db-wal"), "previous wal");
}

TEST(CopyDatabase, RefusesALinkPlantedAtTheCopy) {
  TempDir dir;
  WriteFile(dir / "KoboReader.sqlite", "library");
  WriteFile(dir / "victim", "precious");
  std::filesystem::create_symlink(dir / "victim", dir / "snapshot.db");

  Status copied = CopyDatabase(dir / "KoboReader.sqlite", dir / "snapshot.db");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Text(),
            "create temp database: open " + (dir / "snapshot.db") + ": Too many levels of symbolic links");
  EXPECT_EQ(ReadFile(dir / "victim"), "precious");
  EXPECT_FALSE(OpenDatabase(dir / "snapshot.db")) << "the driver must not follow it either";
}

TEST(CopyDatabase, CopyThatCannotBeCreated) {
  TempDir dir;
  WriteFile(dir / "KoboReader.sqlite", "library");
  Status copied = CopyDatabase(dir / "KoboReader.sqlite", dir / "no/such/folder.db");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Text(),
            "create temp database: open " + (dir / "no/such/folder.db") + ": No such file or directory");
}

TEST(CopyDatabase, UnreadableSourceFailsTheCopy) {
  TempDir dir;
  std::filesystem::create_directory(dir / "KoboReader.sqlite");
  Status copied = CopyDatabase(dir / "KoboReader.sqlite", dir / "snapshot.db");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Text().rfind("copy database: ", 0), 0u) << copied.error().Text();
  EXPECT_NE(copied.error().Text().find("Is a directory"), std::string::npos) << copied.error().Text();
}

TEST(CopyDatabase, FullDeviceFailsTheCopy) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs a writable /dev/full";
  TempDir dir;
  WriteFile(dir / "KoboReader.sqlite", patternedBytes(200000));
  Status copied = CopyDatabase(dir / "KoboReader.sqlite", "/dev/full");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Text().rfind("copy database: ", 0), 0u) << copied.error().Text();
  EXPECT_NE(copied.error().Text().find("No space left on device"), std::string::npos) << copied.error().Text();
}

// Changes the e-reader holds only in its -wal file are not in the copy.
TEST(CopyDatabase, CopiesOnlyTheMainFile) {
  TempDir dir;
  const std::string source = dir / "KoboReader.sqlite";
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

  ASSERT_TRUE(CopyDatabase(source, dir / "snapshot.db"));
  auto db = OpenDatabase(dir / "snapshot.db");
  ASSERT_TRUE(db);
  auto books = QueryBooks(*db);
  ASSERT_TRUE(books) << books.error().Text();
  ASSERT_EQ(books->size(), 1u);
  EXPECT_EQ((*books)[0].ID, "book-in-main-file");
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
  EXPECT_EQ((*books)[0].Title, "The Salt Orchard");
}

}  // namespace
}  // namespace bindle::kobo
