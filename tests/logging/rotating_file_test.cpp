/*
 * Drives RotatingFile directly: it appends lines to a file named logs and, when a line would make
 * that file too large, renames it to a name carrying the local time and starts a new one. The
 * tests prepare the folder, write lines and compare contents, modes and names afterwards. One
 * backup is kept, and older ones are removed in the background, so a test calls WaitForCleanup
 * before it lists the folder. The manual clock decides the backup names.
 */
#include "logging/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/manual_clock.h"
#include "test_files.h"

namespace bindle::logging {
namespace {

using testing::FixedTime;
using testing::ModeOf;
using testing::ReadFile;
using testing::SetZone;
using testing::TempDir;
using testing::WriteFile;
using ::testing::HasSubstr;

constexpr std::uint64_t kMaxBytes = 3'145'728;

// The umask belongs to the whole process and shapes the modes of new files and folders. Fixing it
// at 022 makes the expected 0755 hold on machines with other settings, and TearDown puts the old
// value back for later tests.
class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // Lists folders as well as files, so a comparison with a full set also shows what cleanup must
  // leave alone.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  // RotatingFile follows later calls of Advance on this clock, which is how a test gets a new
  // backup name without sleeping.
  support::ManualClock clock_{FixedTime()};

 private:
  mode_t old_umask_ = 0;
};

TEST_F(RotatingFileTest, FirstLineCreatesDirectoriesAndOwnerOnlyFile) {
  const std::string dir = dir_ / "a/b";
  RotatingFile file(dir, kMaxBytes, clock_);
  ASSERT_TRUE(file.Write("one\n"));
  ASSERT_TRUE(file.Write("two\n"));
  file.WaitForCleanup();
  EXPECT_EQ(ReadFile(dir + "/logs"), "one\ntwo\n");
  EXPECT_EQ(ModeOf(dir + "/logs"), 0600);
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755);
  EXPECT_EQ(ModeOf(dir), 0755);
}

TEST_F(RotatingFileTest, AppendsToAnExistingFile) {
  WriteFile(dir_ / "logs", "earlier\n");
  RotatingFile file(dir_.path(), kMaxBytes, clock_);
  ASSERT_TRUE(file.Write("later\n"));
  EXPECT_EQ(ReadFile(dir_ / "logs"), "earlier\nlater\n");
}

TEST_F(RotatingFileTest, FullFileMovesAsideUnderLocalTimeAndOlderBackupGoes) {
  SetZone("<+01>-1");
  // With its line feed the file has 3,145,700 bytes. The 100 bytes written below would make
  // 3,145,800, past the limit of 3,145,728, so the first write rotates.
  const std::string old_content(3'145'699, 'x');
  WriteFile(dir_ / "logs", old_content + "\n");
  ASSERT_EQ(::chmod((dir_ / "logs").c_str(), 0660), 0);  // the umask alone would give 0640
  // Of the three extra names just this one may go. The next does not end in a time, and the last
  // is a folder, which stays although its time is the oldest.
  WriteFile(dir_ / "logs-2024-04-30T09-00-00.000", "older backup\n");
  WriteFile(dir_ / "logs-notatime", "not a backup\n");
  std::filesystem::create_directory(dir_ / "logs-2020-01-01T00-00-00.000");

  RotatingFile file(dir_.path(), kMaxBytes, clock_);
  const std::string line = std::string(99, 'L') + "\n";
  ASSERT_TRUE(file.Write(line));
  file.WaitForCleanup();

  EXPECT_EQ(ReadFile(dir_ / "logs"), line);
  // The new file takes over the mode of the one it replaces, including the group write bit that
  // the umask would remove.
  EXPECT_EQ(ModeOf(dir_ / "logs"), 0660);
  EXPECT_EQ(ReadFile(dir_ / "logs-2024-05-01T11-00-00.123"), old_content + "\n");
  EXPECT_EQ(Names(), (std::set<std::string>{"logs", "logs-2024-05-01T11-00-00.123", "logs-notatime",
                                            "logs-2020-01-01T00-00-00.000"}));
}

TEST_F(RotatingFileTest, FirstOpenRotatesOnReachingTheLimitLaterWritesOnPassingIt) {
  SetZone("UTC0");
  {
    WriteFile(dir_ / "logs", std::string(49, 'a') + "\n");  // 50 + 50 reaches 100
    RotatingFile file(dir_.path(), 100, clock_);
    ASSERT_TRUE(file.Write(std::string(49, 'b') + "\n"));
    EXPECT_EQ(ReadFile(dir_ / "logs"), std::string(49, 'b') + "\n");

    // Now open: exactly reaching the limit appends; one byte more rotates.
    ASSERT_TRUE(file.Write(std::string(49, 'c') + "\n"));
    EXPECT_EQ(ReadFile(dir_ / "logs").size(), 100u);
    // Backup names are precise to the millisecond. Without this step the second backup would get
    // the name of the first, ending in .123.
    clock_.Advance(std::chrono::milliseconds(1));
    // 100 bytes plus 2 pass the limit, so the full file moves aside. Its backup replaces the
    // earlier one, which is why one remains below.
    ASSERT_TRUE(file.Write("d\n"));
    EXPECT_EQ(ReadFile(dir_ / "logs"), "d\n");
    file.WaitForCleanup();
    EXPECT_EQ(Names(), (std::set<std::string>{"logs", "logs-2024-05-01T10-00-00.124"}));
  }
  {
    WriteFile(dir_ / "logs", std::string(48, 'a') + "\n");  // 49 + 50 stays below
    RotatingFile file(dir_.path(), 100, clock_);
    ASSERT_TRUE(file.Write(std::string(49, 'b') + "\n"));
    EXPECT_EQ(ReadFile(dir_ / "logs").size(), 99u);
  }
}

TEST_F(RotatingFileTest, RefusesALineLongerThanTheLimit) {
  RotatingFile file(dir_.path(), 100, clock_);
  // A line of exactly the limit is accepted. The longer one is turned down before the file is
  // touched, so there is no rotation and the first line stays in place.
  ASSERT_TRUE(file.Write(std::string(100, 'x')));
  const Status status = file.Write(std::string(101, 'y'));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "write length 101 exceeds maximum file size 100");
  EXPECT_EQ(ReadFile(dir_ / "logs"), std::string(100, 'x'));
}

TEST_F(RotatingFileTest, FailedRenameLosesTheLineAndTheNextLineRetries) {
  SetZone("UTC0");
  WriteFile(dir_ / "logs", std::string(99, 'a') + "\n");
  // A non-empty directory under the backup's name makes the rename fail.
  std::filesystem::create_directories(dir_ / "logs-2024-05-01T10-00-00.123/blocker");

  RotatingFile file(dir_.path(), 100, clock_);
  // 100 bytes plus 5 call for a rotation, whose backup name ends in .123 and is already taken. The
  // write gives up there and leaves the full file as it was, rather than appending past the limit.
  const Status failed = file.Write("lost\n");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("can't rename log file: rename "));
  EXPECT_EQ(ReadFile(dir_ / "logs"), std::string(99, 'a') + "\n");

  // A later time gives the backup a free name, so the same object recovers without being reopened
  // by the caller.
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(file.Write("kept\n"));
  file.WaitForCleanup();
  EXPECT_EQ(ReadFile(dir_ / "logs"), "kept\n");
  EXPECT_EQ(ReadFile(dir_ / "logs-2024-05-01T10-00-00.124"), std::string(99, 'a') + "\n");
  // The blocking folder has a valid backup name with an older time, yet cleanup passes over it.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "logs-2024-05-01T10-00-00.123"));
}

TEST_F(RotatingFileTest, DoesNotFollowASymlinkAtTheLogName) {
  WriteFile(dir_ / "target", "precious\n");
  // The target is an ordinary writable file, so a failure can come only from the link itself.
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "logs").c_str()), 0);
  RotatingFile file(dir_.path(), kMaxBytes, clock_);
  EXPECT_FALSE(file.Write("line\n"));
  EXPECT_EQ(ReadFile(dir_ / "target"), "precious\n");
}

TEST_F(RotatingFileTest, RefusesAFifoOrDirectoryAtTheLogNameWithoutWaiting) {
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "directory");
    // Both kinds need the name logs, so each round gets a folder of its own.
    TempDir dir;
    const std::string path = dir / "logs";
    ASSERT_EQ(fifo ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0755), 0);
    RotatingFile file(dir.path(), kMaxBytes, clock_);
    // The second attempt shows that a failed open leaves nothing behind that changes the answer or
    // blocks the next write.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Status written = file.Write("line\n");
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().Text(), "open log file " + path + ": not a regular file");
    }
  }
}

}  // namespace
}  // namespace bindle::logging
