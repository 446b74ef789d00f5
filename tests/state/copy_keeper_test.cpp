/*
 * Drives a CopyKeeper against a real Manager in a temporary folder and checks both the outcome it
 * reports and the file it leaves behind. A test changes the store or the host name, calls Update,
 * then decodes the copy or compares its inode number to tell a rewrite from a file left alone. The
 * fixture owns the store and the host name, so keepers can follow one another over the same state,
 * as they would across program starts.
 */
#include "state/copy_keeper.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "state/state_copy.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace bindle::state {
namespace {

using Outcome = CopyKeeper::Outcome;
using support::ReadFile;
using support::TempDir;
using support::WriteFile;

// The file's identity: a rewrite (temporary file and rename) gives a new one.
ino_t InodeOf(const std::string& path) {
  // A path that stat cannot find gives 0, so two missing files would compare equal; the tests take
  // their first number only after a write has been confirmed.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

StateCopy Decoded(const std::string& path) {
  Result<StateCopy> copy = DecodeStateCopy(ReadFile(path), path);
  EXPECT_TRUE(copy) << copy.error().Text();
  return copy ? *copy : StateCopy();
}

BookState Book(int count) {
  BookState book;
  book.set_title("A Title");
  book.set_highlight_count(count);
  book.set_last_highlight_ts(1700000000 + count);
  return book;
}

class CopyKeeperTest : public ::testing::Test {
 protected:
  // Load creates the state folder. Without it the later saves would fail, since a save does not
  // create a missing folder.
  CopyKeeperTest() : store_(dir_ / "state") {
    EXPECT_TRUE(store_.Load());
  }

  // The copy in a folder that does not exist yet, as on a fresh partition.
  std::string copy_path() const { return dir_ / "onboard/.adds/bindle/state-copy"; }
  // Each call gives a keeper that shares no memory with earlier ones. The host name is read
  // through the fixture when the function is called, so a keeper already made sees a later
  // assignment to host_name_.
  std::unique_ptr<CopyKeeper> Keeper() {
    return std::make_unique<CopyKeeper>(copy_path(), store_, [this] { return host_name_; });
  }

  TempDir dir_;
  Manager store_;
  std::string host_name_ = "bindle-kobo";
};

TEST_F(CopyKeeperTest, WritesEachChangeAndNothingWhenNothingChanged) {
  ASSERT_TRUE(store_.SetTokens("access", "refresh"));
  auto keeper = Keeper();
  Result<Outcome> first = keeper->Update();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, Outcome::kWritten);
  EXPECT_EQ(Decoded(copy_path()).user().access_token(), "access");
  const ino_t written = InodeOf(copy_path());

  // Nothing changed: not even encoded again, and the file is left alone.
  EXPECT_EQ(*keeper->Update(), Outcome::kUnchanged);
  // A replacement is created while the old file still exists, so the two cannot share a number; an
  // equal one means no rename took place.
  EXPECT_EQ(InodeOf(copy_path()), written);

  // A change that gives the same bytes writes nothing either.
  ASSERT_TRUE(store_.SetTokens("access", "refresh"));
  EXPECT_EQ(*keeper->Update(), Outcome::kUnchanged);
  EXPECT_EQ(InodeOf(copy_path()), written);

  // Each kind of change reaches the copy.
  ASSERT_TRUE(store_.SetBookState("book-1", Book(2)));
  EXPECT_EQ(*keeper->Update(), Outcome::kWritten);
  EXPECT_EQ(Decoded(copy_path()).device().books().at("book-1").highlight_count(), 2);
  auto config = std::make_shared<DevConfig>();
  config->set_dev_mode(true);
  ASSERT_TRUE(store_.SetDevConfig(config));
  EXPECT_EQ(*keeper->Update(), Outcome::kWritten);
  EXPECT_TRUE(Decoded(copy_path()).config().dev_mode());
  // The host name is not part of the store, so the next update has to notice a change that no
  // store call announced.
  host_name_ = "bindle-kobo-2";
  EXPECT_EQ(*keeper->Update(), Outcome::kWritten);
  EXPECT_EQ(Decoded(copy_path()).host_name(), "bindle-kobo-2");
  EXPECT_EQ(*keeper->Update(), Outcome::kUnchanged);
}

TEST_F(CopyKeeperTest, AStartOverAnUpToDateCopyWritesNothing) {
  ASSERT_TRUE(store_.SetTokens("access", "refresh"));
  ASSERT_TRUE(store_.SetBookState("book-1", Book(2)));
  ASSERT_EQ(*Keeper()->Update(), Outcome::kWritten);
  const ino_t written = InodeOf(copy_path());

  // This second keeper has written nothing itself, so it can only learn from the file on disk that
  // the copy already matches.
  EXPECT_EQ(*Keeper()->Update(), Outcome::kUnchanged);
  EXPECT_EQ(InodeOf(copy_path()), written);
}

TEST_F(CopyKeeperTest, ACopyChangedBehindItIsRewrittenOnceTheFileIsLookedAtAgain) {
  ASSERT_TRUE(store_.SetTokens("access", "refresh"));
  auto keeper = Keeper();
  ASSERT_EQ(*keeper->Update(), Outcome::kWritten);
  const std::string good = ReadFile(copy_path());

  // A computer damaged it while the partition was away.
  WriteFile(copy_path(), "garbage");
  keeper->ForgetFile();
  // The store is unchanged since the first write, so the rewrite can come only from looking at the
  // file again.
  EXPECT_EQ(*keeper->Update(), Outcome::kWritten);
  EXPECT_EQ(ReadFile(copy_path()), good);

  std::filesystem::remove(copy_path());
  keeper->ForgetFile();
  EXPECT_EQ(*keeper->Update(), Outcome::kWritten);
  EXPECT_EQ(ReadFile(copy_path()), good);
}

TEST_F(CopyKeeperTest, DisconnectRemovesTheCopy) {
  ASSERT_TRUE(store_.SetTokens("access", "refresh"));
  ASSERT_TRUE(store_.SetBookState("book-1", Book(2)));
  auto keeper = Keeper();
  ASSERT_EQ(*keeper->Update(), Outcome::kWritten);

  ASSERT_TRUE(store_.ClearTokens());
  ASSERT_TRUE(store_.ClearDeviceState());
  // This keeper wrote the copy itself and then saw the state emptied, which removes the file,
  // unlike a start without tokens, where an existing copy stays.
  EXPECT_EQ(*keeper->Update(), Outcome::kRemoved);
  EXPECT_FALSE(std::filesystem::exists(copy_path()));
  EXPECT_EQ(*keeper->Update(), Outcome::kUnchanged);

  // Linked again: a new copy.
  ASSERT_TRUE(store_.SetTokens("access-2", "refresh-2"));
  EXPECT_EQ(*keeper->Update(), Outcome::kWritten);
  EXPECT_EQ(Decoded(copy_path()).user().access_token(), "access-2");
}

TEST_F(CopyKeeperTest, AStartWithoutTokensLeavesAnExistingCopyAlone) {
  // The partition was not there when the state would have been restored:
  // the copy must survive for the next start.
  std::filesystem::create_directories(dir_ / "onboard/.adds/bindle");
  WriteFile(copy_path(), "a copy from before the update");
  auto keeper = Keeper();
  EXPECT_EQ(*keeper->Update(), Outcome::kUnchanged);
  host_name_ = "bindle-kobo-2";
  EXPECT_EQ(*keeper->Update(), Outcome::kUnchanged);
  EXPECT_EQ(ReadFile(copy_path()), "a copy from before the update");
}

TEST_F(CopyKeeperTest, AFailedWriteIsReportedAndTheNextUpdateTriesAgain) {
  ASSERT_TRUE(store_.SetTokens("access", "refresh"));
  // A file where the copy's folder should be.
  std::filesystem::create_directories(dir_ / "onboard");
  WriteFile(dir_ / "onboard/.adds", "");
  auto keeper = Keeper();
  Result<Outcome> failed = keeper->Update();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("create state copy folder"), std::string::npos) << failed.error().Text();
  // The failed attempt must not count as done: with nothing changed since, a second update has to
  // fail again rather than report kUnchanged.
  EXPECT_FALSE(keeper->Update());

  std::filesystem::remove(dir_ / "onboard/.adds");
  EXPECT_EQ(*keeper->Update(), Outcome::kWritten);
  EXPECT_EQ(Decoded(copy_path()).user().access_token(), "access");
}

}  // namespace
}  // namespace bindle::state
