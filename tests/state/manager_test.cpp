/*
 * Tests Manager, which keeps three records as separate files in one directory: book states, tokens
 * and developer settings. Load reads the files into memory, setters change memory and write the
 * record's file, and getters hand out shared pointers to records that later changes leave
 * untouched. The tests plant raw record bytes or block files on purpose, then compare memory, file
 * contents, modes and errors; a second Manager on the same directory shows what really reached the
 * disk. Book records may be held back in batches, which a manual clock makes testable without
 * waiting.
 */
#include "state/manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "state/record_codec.h"
#include "state/test_files.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/manual_clock.h"

namespace bindle::state {
namespace {

using testing::Bytes;
using testing::ListDir;
using support::ModeOf;
using support::ReadFile;
using testing::ScopedUmask;
using support::TempDir;
using support::WriteFile;

// C3 opens a two-byte UTF-8 sequence, but 28 is an opening parenthesis and not a continuation byte
// (80 to BF), so the text turns invalid after "tok".
constexpr char kBadUtf8[] = "tok\xC3\x28";

BookState Book(const std::string& title, int count) {
  BookState book;
  book.set_title(title);
  book.set_highlight_count(count);
  book.set_last_highlight_ts(1700000000 + count);
  return book;
}

// Goes through the real encoder, so files planted with it have the format the Manager reads. A
// failed encoding marks the test failed and gives an empty string.
std::string Encoded(const DeviceState& record) {
  Result<std::string> bytes = EncodeRecord(record);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

DevConfig Config(const std::string& connect_url) {
  DevConfig config;
  config.set_dev_mode(true);
  config.set_connect_url(connect_url);
  return config;
}

TEST(Manager, FirstStartCreatesTheDirectoryWithParentsAndWritesNothing) {
  // With a umask in force the created directories could lose mode bits, and the checks for 0755
  // would depend on who runs the test.
  ScopedUmask no_mask(0);
  TempDir root;
  const std::string dir = root / "usr/local/bin/bindle";
  Manager manager(dir);
  EXPECT_EQ(manager.device_path(), dir + "/state");
  EXPECT_EQ(manager.user_path(), dir + "/user");
  EXPECT_EQ(manager.config_path(), dir + "/config");

  Status status = manager.Load();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(ModeOf(dir), 0755);
  EXPECT_EQ(ModeOf(root / "usr/local"), 0755);
  EXPECT_TRUE(ListDir(dir).empty());
  EXPECT_TRUE(manager.GetDeviceState()->books().empty());
  EXPECT_FALSE(manager.IsAuthenticated());
  EXPECT_FALSE(manager.GetDevConfig()->dev_mode());

  ASSERT_TRUE(manager.Load()) << "an existing directory is no error";
}

TEST(Manager, LoadFailsWhenTheDirectoryCannotBeCreatedAndReadsNoFile) {
  TempDir root;
  // A regular file stands where a parent directory is needed, so mkdir fails with ENOTDIR. The
  // whole error text is compared below, which shows that no file error was appended to it.
  WriteFile(root / "file", "");
  Manager manager(root / "file/bindle");
  Status status = manager.Load();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "create state dir: mkdir " + root / "file" + ": Not a directory");
}

TEST(Manager, LoadReadsAllThreeFiles) {
  TempDir dir;
  DeviceState device;
  (*device.mutable_books())["id"] = Book("Title", 3);
  WriteFile(dir / "state", Encoded(device));
  WriteFile(dir / "user", Bytes({0x0A, 0x01, 'a'}));  // access token only
  // 08 01 is field 1 as a varint, dev_mode true; 12 01 'x' is field 2 with one byte of text,
  // connect_url.
  WriteFile(dir / "config", Bytes({0x08, 0x01, 0x12, 0x01, 'x'}));

  Manager manager(dir.path());
  ASSERT_TRUE(manager.Load());
  std::shared_ptr<const BookState> book = manager.GetBookState("id");
  ASSERT_NE(book, nullptr);
  EXPECT_EQ(book->title(), "Title");
  EXPECT_EQ(book->highlight_count(), 3);
  EXPECT_EQ(manager.GetBookState("other"), nullptr);
  EXPECT_TRUE(manager.IsAuthenticated()) << "an access token without refresh token counts";
  EXPECT_TRUE(manager.GetDevConfig()->dev_mode());
  EXPECT_EQ(manager.GetDevConfig()->connect_url(), "x");
}

TEST(Manager, EmptyAndMissingFilesLoadAsEmptyRecords) {
  TempDir dir;
  WriteFile(dir / "state", "");
  WriteFile(dir / "config", "");
  Manager manager(dir.path());
  // Tokens are put in memory before the first load and their file is then removed, so the value
  // seen after Load can only have come from memory. An empty file differs: it loads as an empty
  // record.
  ASSERT_TRUE(manager.SetTokens("kept", "r"));
  std::filesystem::remove(dir / "user");
  Status status = manager.Load();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(manager.GetDeviceState()->books().empty());
  EXPECT_EQ(manager.GetUserState()->access_token(), "kept") << "a missing file keeps the record";
  EXPECT_FALSE(manager.GetDevConfig()->dev_mode());
}

// Each file loads on its own: a damaged one, or something other than a
// regular file in its place (which must not stall the load), is named in the
// error and keeps its record, and the other two still load.
TEST(Manager, ADamagedFileIsNamedAndTheOthersStillLoad) {
  // Three kinds of damage in each of three files give nine runs, each in its own directory.
  enum class Damage { kGarbage, kFifo, kDirectory };
  for (const char* damaged : {"state", "user", "config"}) {
    for (Damage damage : {Damage::kGarbage, Damage::kFifo, Damage::kDirectory}) {
      SCOPED_TRACE(std::string(damaged) + " " + std::to_string(static_cast<int>(damage)));
      TempDir dir;
      DeviceState device;
      (*device.mutable_books())["id"] = Book("Title", 1);
      WriteFile(dir / "state", Encoded(device));
      WriteFile(dir / "user", Bytes({0x0A, 0x01, 'a'}));
      WriteFile(dir / "config", Bytes({0x08, 0x01}));
      const std::string path = dir / damaged;
      std::filesystem::remove(path);
      if (damage == Damage::kGarbage) WriteFile(path, Bytes({0x0A, 0x05, 'a'}));  // length beyond the end
      // Opening a FIFO for reading normally blocks until a writer appears, so a load that did not
      // guard against it would hang here.
      if (damage == Damage::kFifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      }
      if (damage == Damage::kDirectory) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      }

      Manager manager(dir.path());
      Status status = manager.Load();
      ASSERT_FALSE(status);
      const std::string text = status.error().Text();
      const std::string want = damage == Damage::kGarbage ? path + ": not a valid" : "open " + path + ": not a regular file";
      // rfind with position 0 matches only at the start, so this is a prefix check that leaves the
      // rest of the message free.
      EXPECT_EQ(text.rfind(want, 0), 0u) << text;
      EXPECT_EQ(status.error().code(),
                damage == Damage::kGarbage ? ErrorCode::kCorruption : ErrorCode::kInvalidArgument);
      // Each comparison expects false only for the damaged file's record: with "user" damaged, the
      // book and dev_mode are loaded while IsAuthenticated is false.
      EXPECT_EQ(manager.GetBookState("id") != nullptr, std::string(damaged) != "state");
      EXPECT_EQ(manager.IsAuthenticated(), std::string(damaged) != "user");
      EXPECT_EQ(manager.GetDevConfig()->dev_mode(), std::string(damaged) != "config");
    }
  }
}

TEST(Manager, SeveralDamagedFilesAreEachNamedOnce) {
  TempDir dir;
  WriteFile(dir / "state", Bytes({0x0A, 0x05, 'a'}));
  // The one valid file among two bad ones: the load has to carry on past a failure to read it, and
  // the error must not name it.
  WriteFile(dir / "user", Bytes({0x0A, 0x01, 'a'}));
  ASSERT_EQ(::mkfifo((dir / "config").c_str(), 0600), 0);
  Manager manager(dir.path());
  Status status = manager.Load();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), ErrorCode::kCorruption) << "the first failure's code";
  const std::string text = status.error().Text();
  EXPECT_EQ(text.rfind(dir / "state" + ": not a valid bindle.DeviceState record", 0), 0u) << text;
  EXPECT_NE(text.find("; open " + dir / "config" + ": not a regular file"), std::string::npos) << text;
  EXPECT_EQ(text.find(dir / "user"), std::string::npos) << text;
  EXPECT_TRUE(manager.IsAuthenticated());
}

TEST(Manager, KeepsTheSecretsUpToDateWithTheTokens) {
  TempDir dir;
  // Field 1 with length 8, followed by the eight characters of access-1.
  WriteFile(dir / "user", Bytes({0x0A, 0x08, 'a', 'c', 'c', 'e', 's', 's', '-', '1'}));
  auto secrets = std::make_shared<Secrets>();
  ManagerOptions options;
  options.secrets = secrets;
  Manager manager(dir.path(), std::move(options));
  ASSERT_TRUE(manager.Load());
  EXPECT_EQ(secrets->Redact("access-1"), kRedacted) << "loaded";
  ASSERT_TRUE(manager.SetTokens("access-2", "refresh-2"));
  // Replacing the tokens also takes the old one out of the secrets: access-1 passes through
  // unchanged, and only the two current tokens are hidden.
  EXPECT_EQ(secrets->Redact("access-1 access-2 refresh-2"), "access-1 [redacted] [redacted]");
  ASSERT_TRUE(manager.ClearTokens());
  EXPECT_EQ(secrets->Redact("access-2"), "access-2");
}

TEST(Manager, SavesWriteTheRecordsAndALaterLoadReadsThemBack) {
  ScopedUmask no_mask(0);
  TempDir dir;
  {
    Manager manager(dir.path());
    ASSERT_TRUE(manager.Load());
    ASSERT_TRUE(manager.SetTokens("access", "refresh"));
    ASSERT_TRUE(manager.SetBookState("a", Book("A", 1)));
    ASSERT_TRUE(manager.SetBookState("b", Book("B", 2)));
    ASSERT_TRUE(manager.SetBookState("a", Book("A2", 3)));
    ASSERT_TRUE(manager.SetDevConfig(std::make_shared<DevConfig>(Config("http://dev"))));
  }
  EXPECT_EQ(ModeOf(dir / "state"), 0644);
  EXPECT_EQ(ModeOf(dir / "config"), 0644);
  EXPECT_EQ(ModeOf(dir / "user"), 0600);
  // 0A 06 and 12 07 are the headers of fields 1 and 2 with their lengths: six bytes of access and
  // seven of refresh.
  EXPECT_EQ(ReadFile(dir / "user"), Bytes({0x0A, 0x06}) + "access" + Bytes({0x12, 0x07}) + "refresh");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"config", "state", "user"}));

  Manager reloaded(dir.path());
  ASSERT_TRUE(reloaded.Load());
  EXPECT_EQ(reloaded.GetUserState()->refresh_token(), "refresh");
  EXPECT_EQ(reloaded.GetDeviceState()->books().size(), 2u);
  EXPECT_EQ(reloaded.GetBookState("a")->title(), "A2");
  EXPECT_EQ(reloaded.GetDevConfig()->connect_url(), "http://dev");
}

TEST(Manager, UserFileBecomesOwnerOnlyEvenWhenItWasWider) {
  TempDir dir;
  WriteFile(dir / "user", "");
  ASSERT_EQ(::chmod((dir / "user").c_str(), 0644), 0);
  Manager manager(dir.path());
  ASSERT_TRUE(manager.Load());
  ASSERT_TRUE(manager.SetTokens("a", "r"));
  EXPECT_EQ(ModeOf(dir / "user"), 0600);
  ASSERT_EQ(::chmod((dir / "user").c_str(), 0666), 0);
  ASSERT_TRUE(manager.ClearTokens());
  EXPECT_EQ(ModeOf(dir / "user"), 0600);
}

TEST(Manager, ClearsLeaveEmptyFilesAndEmptyRecords) {
  TempDir dir;
  Manager manager(dir.path());
  ASSERT_TRUE(manager.Load());
  ASSERT_TRUE(manager.SetTokens("a", "r"));
  ASSERT_TRUE(manager.SetBookState("id", Book("T", 1)));

  ASSERT_TRUE(manager.ClearTokens());
  ASSERT_TRUE(manager.ClearDeviceState());
  EXPECT_FALSE(manager.IsAuthenticated());
  EXPECT_EQ(manager.GetBookState("id"), nullptr);
  EXPECT_TRUE(manager.GetDeviceState()->books().empty());
  // An empty record encodes to no bytes, so a cleared file still exists with size zero. It later
  // loads as an empty record, whereas a missing file would leave the record in memory as it was.
  EXPECT_EQ(ReadFile(dir / "user"), "");
  EXPECT_EQ(ReadFile(dir / "state"), "");
}

TEST(Manager, TextThatIsNotUtf8IsRefusedBeforeMemoryOrFileChange) {
  TempDir dir;
  Manager manager(dir.path());
  ASSERT_TRUE(manager.Load());
  ASSERT_TRUE(manager.SetTokens("a", "r"));
  ASSERT_TRUE(manager.SetBookState("id", Book("T", 1)));
  ASSERT_TRUE(manager.SetDevConfig(std::make_shared<DevConfig>(Config("http://dev"))));
  const std::string user_file = ReadFile(dir / "user");
  const std::string state_file = ReadFile(dir / "state");
  const std::string config_file = ReadFile(dir / "config");

  // The calls run in the order listed, as a braced list guarantees, and all of them finish before
  // the first check. A refusal that still changed something would therefore show in the
  // comparisons after the loop.
  const std::pair<const char*, Status> refusals[] = {
      {"access token", manager.SetTokens(kBadUtf8, "r2")},
      {"refresh token", manager.SetTokens("a2", kBadUtf8)},
      {"book id", manager.SetBookState(kBadUtf8, Book("T", 2))},
      {"title", manager.SetBookState("id", Book(kBadUtf8, 2))},
      {"new book's title", manager.SetBookState("new", Book(kBadUtf8, 2))},
      {"config url", manager.SetDevConfig(std::make_shared<DevConfig>(Config(kBadUtf8)))},
  };
  for (const auto& [name, status] : refusals) {
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(status.error().code(), ErrorCode::kInvalidArgument) << name;
  }
  EXPECT_EQ(manager.GetUserState()->access_token(), "a");
  EXPECT_EQ(manager.GetUserState()->refresh_token(), "r");
  EXPECT_EQ(manager.GetDeviceState()->books().size(), 1u);
  EXPECT_EQ(manager.GetBookState("id")->highlight_count(), 1);
  EXPECT_EQ(manager.GetDevConfig()->connect_url(), "http://dev");
  EXPECT_EQ(ReadFile(dir / "user"), user_file);
  EXPECT_EQ(ReadFile(dir / "state"), state_file);
  EXPECT_EQ(ReadFile(dir / "config"), config_file);

  ASSERT_TRUE(manager.SetBookState("other", Book("O", 1))) << "later saves still work";
}

TEST(Manager, AFailedSaveKeepsTheChangeInMemoryAndTheNextSaveWritesIt) {
  TempDir dir;
  Manager manager(dir.path());
  ASSERT_TRUE(manager.Load());
  ASSERT_EQ(::mkdir((dir / "state").c_str(), 0755), 0);  // the file cannot be replaced

  // rename cannot put a file over a directory, so the save fails at that step, after the temporary
  // file was written.
  Status status = manager.SetBookState("first", Book("F", 1));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text().rfind("rename " + dir / "state.tmp" + " to " + dir / "state", 0), 0u)
      << status.error().Text();
  EXPECT_NE(manager.GetBookState("first"), nullptr);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"state"}) << "no temporary file left";

  ASSERT_EQ(::rmdir((dir / "state").c_str()), 0);
  // A save writes the whole books map, so storing the second book also brings the first one to
  // disk.
  ASSERT_TRUE(manager.SetBookState("second", Book("S", 2)));
  Manager reloaded(dir.path());
  ASSERT_TRUE(reloaded.Load());
  EXPECT_NE(reloaded.GetBookState("first"), nullptr);
  EXPECT_NE(reloaded.GetBookState("second"), nullptr);
}

// Book records of a pass are saved at most once per interval, and always
// before the tokens, a clear or an explicit flush, so the file never lags
// behind what the next file written says.
TEST(Manager, BatchedBookRecordsAreSavedOncePerIntervalAndBeforeAnyOtherFile) {
  TempDir dir;
  support::ManualClock clock;
  clock.Advance(std::chrono::hours(1));
  ManagerOptions options;
  options.book_batch_interval = std::chrono::seconds(1);
  options.clock = &clock;
  Manager manager(dir.path(), std::move(options));
  ASSERT_TRUE(manager.Load());
  // Reads the directory through a fresh Manager, so it shows what has been saved and not what the
  // tested manager holds in memory. The ids are sorted because a protobuf map has no fixed order.
  auto saved_books = [&] {
    Manager reloaded(dir.path());
    EXPECT_TRUE(reloaded.Load());
    std::vector<std::string> ids;
    for (const auto& entry : reloaded.GetDeviceState()->books()) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  using Ids = std::vector<std::string>;

  ASSERT_TRUE(manager.SetBookState("a", Book("A", 1), BookSave::kBatched));
  EXPECT_EQ(saved_books(), Ids{"a"}) << "the first record of a quiet store is saved at once";
  ASSERT_TRUE(manager.SetBookState("b", Book("B", 1), BookSave::kBatched));
  clock.Advance(std::chrono::milliseconds(900));
  // Only 900 of the 1000 ms have passed since a was saved, so b and c are both held.
  ASSERT_TRUE(manager.SetBookState("c", Book("C", 1), BookSave::kBatched));
  EXPECT_EQ(saved_books(), Ids{"a"});
  EXPECT_EQ(manager.GetBookState("b"), nullptr) << "readers see a batch when it is saved";
  clock.Advance(std::chrono::milliseconds(100));
  // 900 + 100 ms reach the interval, so this call writes the held b and c together with d.
  ASSERT_TRUE(manager.SetBookState("d", Book("D", 1), BookSave::kBatched));
  EXPECT_EQ(saved_books(), (Ids{"a", "b", "c", "d"}));
  ASSERT_NE(manager.GetBookState("b"), nullptr);

  ASSERT_TRUE(manager.SetBookState("e", Book("E", 1), BookSave::kBatched));
  ASSERT_TRUE(manager.SetTokens("x", "y"));
  EXPECT_EQ(saved_books(), (Ids{"a", "b", "c", "d", "e"})) << "held records go before the tokens";
  ASSERT_TRUE(manager.SetBookState("f", Book("F", 1), BookSave::kBatched));
  ASSERT_TRUE(manager.SetBookState("g", Book("G", 1), BookSave::kNow));
  EXPECT_EQ(saved_books(), (Ids{"a", "b", "c", "d", "e", "f", "g"}));

  ASSERT_TRUE(manager.SetBookState("h", Book("H", 1), BookSave::kBatched));
  ASSERT_TRUE(manager.FlushBookStates());
  EXPECT_EQ(saved_books().back(), "h");
  ASSERT_TRUE(manager.SetBookState("i", Book("I", 1), BookSave::kBatched));
  // The record i is still held when the clear comes. The flush after it would bring i back if the
  // clear had left the batch in place.
  ASSERT_TRUE(manager.ClearDeviceState());
  ASSERT_TRUE(manager.FlushBookStates());
  EXPECT_EQ(saved_books(), Ids{}) << "a clear drops what was held back";

  Status refused = manager.SetBookState("bad", Book(kBadUtf8, 1), BookSave::kBatched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_TRUE(manager.FlushBookStates()) << "a refused record never joins a batch";
}

// A pass that writes every book must not rewrite the whole file once a
// second: a batch waits until it is half as large as the file, or until its
// oldest record has waited the longest allowed.
TEST(Manager, BatchesGrowWithTheFileButWaitNoLongerThanAllowed) {
  TempDir dir;
  support::ManualClock clock;
  clock.Advance(std::chrono::hours(1));
  ManagerOptions options;
  options.book_batch_interval = std::chrono::seconds(1);
  options.book_batch_longest = std::chrono::seconds(60);
  options.clock = &clock;
  Manager manager(dir.path(), std::move(options));
  ASSERT_TRUE(manager.Load());
  auto saved = [&] {
    Manager reloaded(dir.path());
    EXPECT_TRUE(reloaded.Load());
    return reloaded.GetDeviceState()->books_size();
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(manager.SetBookState("old" + std::to_string(i), Book("O", 1)));
  ASSERT_EQ(saved(), 10);

  // The clock moves 5 s per record, well past the 1 s interval, so only the size rule can hold
  // these back: 4 is less than half of 10.
  for (int i = 0; i < 4; ++i) {
    clock.Advance(std::chrono::seconds(5));
    ASSERT_TRUE(manager.SetBookState("new" + std::to_string(i), Book("N", 1), BookSave::kBatched));
  }
  EXPECT_EQ(saved(), 10) << "four held records are under half of ten";
  clock.Advance(std::chrono::seconds(5));
  // The fifth held record reaches half of 10, and all five are written: 10 + 5 = 15.
  ASSERT_TRUE(manager.SetBookState("new4", Book("N", 1), BookSave::kBatched));
  EXPECT_EQ(saved(), 15);

  // One record, then a minute of waiting: saved with the next one.
  ASSERT_TRUE(manager.SetBookState("late0", Book("L", 1), BookSave::kBatched));
  clock.Advance(std::chrono::seconds(59));
  // late0 has waited 59 s and two held records are far below half of 15, so neither rule asks for
  // a save yet.
  ASSERT_TRUE(manager.SetBookState("late1", Book("L", 1), BookSave::kBatched));
  EXPECT_EQ(saved(), 15);
  clock.Advance(std::chrono::seconds(1));
  // late0 has now waited 59 + 1 = 60 s, the longest allowed, so the three late records are saved:
  // 15 + 3 = 18.
  ASSERT_TRUE(manager.SetBookState("late2", Book("L", 1), BookSave::kBatched));
  EXPECT_EQ(saved(), 18);
}

TEST(Manager, SavesNeverCreateTheDirectory) {
  TempDir root;
  Manager manager(root / "missing");
  Status status = manager.SetTokens("a", "r");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), ErrorCode::kNotFound);
  EXPECT_TRUE(manager.IsAuthenticated()) << "memory holds the change";
  EXPECT_EQ(ModeOf(root / "missing"), -1);
}

TEST(Manager, UnknownFieldsSurviveALoadAndSave) {
  TempDir dir;
  // User file: access token "a" and an unknown field 20 (varint 1).
  const std::string unknown_user = Bytes({0xA0, 0x01, 0x01});
  WriteFile(dir / "user", Bytes({0x0A, 0x01, 'a'}) + unknown_user);
  // State file: book "id" whose record holds an unknown field 11 (varint 5).
  const std::string book = Bytes({0x1A, 0x01, 'T', 0x58, 0x05});
  // The outer length 0B is 11: four bytes for the key "id" with its header, two for the header of
  // the value and five for the book. Inside the book, tag 58 is field 11 as a varint (11 * 8 = 88,
  // hex 58).
  WriteFile(dir / "state", Bytes({0x0A, 0x0B, 0x0A, 0x02, 'i', 'd', 0x12, 0x05}) + book);

  Manager manager(dir.path());
  ASSERT_TRUE(manager.Load());
  ASSERT_TRUE(manager.SetTokens("b", "r"));
  ASSERT_TRUE(manager.SetBookState("new", Book("N", 1)));
  // The access token is replaced and the refresh token added, and the unknown bytes follow them
  // unchanged.
  EXPECT_EQ(ReadFile(dir / "user"), Bytes({0x0A, 0x01, 'b', 0x12, 0x01, 'r'}) + unknown_user);
  EXPECT_NE(ReadFile(dir / "state").find(book), std::string::npos);
}

TEST(Manager, HoldersKeepTheRecordTheyGotAcrossLaterChanges) {
  TempDir dir;
  Manager manager(dir.path());
  ASSERT_TRUE(manager.Load());
  ASSERT_TRUE(manager.SetTokens("a1", "r1"));
  ASSERT_TRUE(manager.SetBookState("id", Book("T", 1)));
  auto config = std::make_shared<const DevConfig>(Config("http://one"));
  ASSERT_TRUE(manager.SetDevConfig(config));
  EXPECT_EQ(manager.GetDevConfig(), config) << "the very object given is kept";

  std::shared_ptr<const UserState> user = manager.GetUserState();
  std::shared_ptr<const DeviceState> device = manager.GetDeviceState();
  std::shared_ptr<const BookState> book = manager.GetBookState("id");
  device.reset();  // the book alone keeps its map alive

  // Both an overwrite and a clear follow for tokens and books. The pointers taken above must still
  // show the first values, so a setter may not edit a record it has handed out.
  ASSERT_TRUE(manager.SetTokens("a2", "r2"));
  ASSERT_TRUE(manager.SetBookState("id", Book("changed", 2)));
  ASSERT_TRUE(manager.ClearDeviceState());
  ASSERT_TRUE(manager.ClearTokens());

  EXPECT_EQ(user->access_token(), "a1");
  EXPECT_EQ(user->refresh_token(), "r1");
  EXPECT_EQ(book->title(), "T");
  EXPECT_EQ(book->highlight_count(), 1);
}

TEST(Manager, SetDevConfigRefusesANullRecord) {
  TempDir dir;
  Manager manager(dir.path());
  Status status = manager.SetDevConfig(nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), ErrorCode::kInvalidArgument);
  // The refusal must leave a record in place, since the result of GetDevConfig is dereferenced
  // elsewhere without a null check.
  EXPECT_NE(manager.GetDevConfig(), nullptr);
}

// Readers walk the books map and read the tokens while writers change them;
// every record a reader sees must be whole: each book's title names its id and
// count, and both tokens carry the same number.
TEST(Manager, ReadersNeverSeeATornRecord) {
  TempDir dir(testing::MemoryBackedBase());
  Manager manager(dir.path());
  ASSERT_TRUE(manager.Load());
  ASSERT_TRUE(manager.SetTokens("a0", "r0"));
  constexpr int kWrites = 200;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};

  // Three readers run until both writers are finished. They count what is wrong instead of
  // asserting, and the total is checked once at the end.
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::shared_ptr<const DeviceState> device = manager.GetDeviceState();
        std::size_t walked = 0;
        for (const auto& [id, book] : device->books()) {
          if (book.title() != id + "#" + std::to_string(book.highlight_count())) ++torn;
          ++walked;
        }
        if (walked != device->books().size()) ++torn;
        std::shared_ptr<const UserState> user = manager.GetUserState();
        // Dropping the first letter leaves the number, so a17 must come with r17; a17 with r16
        // would mean the pair was not replaced as one.
        if (user->access_token().substr(1) != user->refresh_token().substr(1)) ++torn;
        if (auto book = manager.GetBookState("book3")) {
          if (book->title() != "book3#" + std::to_string(book->highlight_count())) ++torn;
        }
      }
    });
  }
  std::thread token_writer([&] {
    for (int i = 1; i <= kWrites; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_TRUE(manager.SetTokens("a" + n, "r" + n));
    }
  });
  for (int i = 0; i < kWrites; ++i) {
    const std::string id = "book" + std::to_string(i % 10);
    // The id and the save mode follow the same parity: even books are saved at once, odd ones such
    // as book3 are batched, so readers meet both paths.
    const BookSave when = i % 2 == 0 ? BookSave::kNow : BookSave::kBatched;
    EXPECT_TRUE(manager.SetBookState(id, Book(id + "#" + std::to_string(i), i), when));
  }
  // The last write, i = 199, is batched, so without the flush it could still be held back when the
  // final checks run.
  EXPECT_TRUE(manager.FlushBookStates());
  token_writer.join();
  // Set only after both writers are finished, so the readers stay active through the remaining
  // writes; without it their loops would not end and join would wait forever.
  done = true;
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(manager.GetDeviceState()->books().size(), 10u);
  EXPECT_EQ(manager.GetUserState()->access_token(), "a" + std::to_string(kWrites));
}

}  // namespace
}  // namespace bindle::state
