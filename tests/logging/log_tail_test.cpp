/*
 * Checks ReadLogFile, which returns the end of the file named logs in a folder, limited to a
 * number of bytes and cut to whole lines. The tests put real files, a link or a pipe under that
 * name in a fresh temporary folder and compare the text or the error that comes back. A missing
 * file counts as an empty log, while bad arguments and things that are not regular files give
 * errors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logging/logger.h"
#include "test_files.h"

namespace bindle::logging {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(ReadLogFileTest, MissingFileGivesNothingAndNoError) {
  TempDir dir;
  const Result<std::string> tail = ReadLogFile(65536, dir.path());
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "");
}

TEST(ReadLogFileTest, Windows) {
  struct Case {
    std::string content;
    std::int64_t max_bytes;
    std::string want;
  };
  // A window smaller than the file loses everything up to and including its first line feed. Of
  // the 15 bytes below, a limit of 12 starts at offset 3, inside the first line, and leaves two
  // lines; a limit of 10 starts at offset 5, exactly on the second line, and leaves one. With no
  // line feed in the window, its bytes come back uncut.
  const std::vector<Case> cases = {
      {"", 65536, ""},
      {std::string(999, 'x') + "\n", 65536, std::string(999, 'x') + "\n"},
      {"aaaa\nbbbb\ncccc\n", 15, "aaaa\nbbbb\ncccc\n"},  // size equals the limit: whole file
      {"aaaa\nbbbb\ncccc\n", 12, "bbbb\ncccc\n"},        // window starts inside a line
      {"aaaa\nbbbb\ncccc\n", 10, "cccc\n"},              // window starts on a line: still dropped
      {"no line feed at all", 5, "t all"},
      {"aaaa\nbbbb\ncccc\n", 0, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "logs", c.content);
    const Result<std::string> tail = ReadLogFile(c.max_bytes, dir.path());
    ASSERT_TRUE(tail) << c.content << " / " << c.max_bytes;
    EXPECT_EQ(*tail, c.want) << c.content << " / " << c.max_bytes;
  }
}

TEST(ReadLogFileTest, LargeFileGivesTheNewestCompleteLines) {
  TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 200'000; ++i) content += "line " + std::to_string(i) + " of the log\n";
  WriteFile(dir / "logs", content);
  const Result<std::string> tail = ReadLogFile(65536, dir.path());
  ASSERT_TRUE(tail);
  ASSERT_LE(tail->size(), 65536u);
  // The longest line here is 21 bytes, so dropping one partial line costs less than 30.
  EXPECT_GT(tail->size(), 65536u - 30);
  EXPECT_TRUE(content.ends_with(*tail));
  EXPECT_EQ(content[content.size() - tail->size() - 1], '\n');  // starts right after a line feed
}

TEST(ReadLogFileTest, RefusesNegativeCountsNoFolderAndSymlinks) {
  TempDir dir;
  WriteFile(dir / "secret", "not a log\n");
  ASSERT_EQ(::symlink((dir / "secret").c_str(), (dir / "logs").c_str()), 0);
  // logs is a link by now, so kInvalidArgument rather than kIo shows that the count is refused
  // ahead of the file.
  const Result<std::string> negative = ReadLogFile(-1, dir.path());
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().code(), ErrorCode::kInvalidArgument);
  // Not "logs" in whatever the working directory is.
  const Result<std::string> nowhere = ReadLogFile(65536, "");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().code(), ErrorCode::kInvalidArgument);
  const Result<std::string> linked = ReadLogFile(65536, dir.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code(), ErrorCode::kIo);
}

TEST(ReadLogFileTest, RefusesAFifoWithoutWaitingForAWriter) {
  TempDir dir;
  // Opening a pipe for reading normally blocks until a writer appears, so a plain open would hang
  // this test.
  ASSERT_EQ(::mkfifo((dir / "logs").c_str(), 0600), 0);
  const Result<std::string> tail = ReadLogFile(65536, dir.path());
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().Text(), "open log file " + (dir / "logs") + ": not a regular file");
}

}  // namespace
}  // namespace bindle::logging
