/*
 * Runs a Logger against a temporary folder and a file that plays standard error, then compares
 * what both received, often byte for byte. A logger made by New hands out named children, and they
 * write through the same log file, so the tests can look at rotation, redaction, line order and
 * held lines across a whole tree. Time comes from a manual clock where exact stamps or ages
 * matter, and SetZone fixes the local zone for the tests that spell out a time. Background cleanup
 * has to be awaited before backups are counted.
 */
#include "logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "test_files.h"

namespace bindle::logging {
namespace {

using testing::FixedTime;
using testing::ReadFile;
using testing::SetZone;
using testing::TempDir;
using ::testing::MatchesRegex;

// The ASSERT macros need a function that returns void, so a failed New is reported with EXPECT.
Logger MustNew(Options options) {
  Result<Logger> logger = New(std::move(options));
  EXPECT_TRUE(logger);
  return *logger;
}

// Standard error stand-in: a file the test reads back.
class StderrFile {
 public:
  // Tests declare this before the logger that writes to the descriptor, so it is closed after that
  // logger is destroyed.
  explicit StderrFile(const TempDir& dir)
      : path_(dir / "stderr"), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~StderrFile() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would lead to a second close.
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;
  int fd() const { return fd_; }
  std::string Read() const { return ReadFile(path_); }

 private:
  // Must stay ahead of fd_, because members are initialized in declaration order and fd_ opens
  // this path.
  std::string path_;
  int fd_;
};

TEST(LoggerTest, LayoutByteForByteInUtcAndOneHourEast) {
  struct Case {
    const char* zone;
    const char* time;
  };
  // POSIX zone strings count hours west of UTC, so -1 means one hour east and 10:00 UTC prints as
  // 11:00 with +0100. A zero offset prints as Z.
  for (const Case& c : {Case{"UTC0", "2024-05-01T10:00:00.123Z"}, Case{"<+01>-1", "2024-05-01T11:00:00.123+0100"}}) {
    SetZone(c.zone);
    TempDir dir;
    StderrFile err(dir);
    const support::ManualClock clock{FixedTime()};
    const Logger root = MustNew({.dir = dir / "state", .stderr_fd = err.fd(), .clock = &clock});
    const Logger sync = root.Child("sync");

    // The expected text contains the line number of the logging call, so each of these constants
    // must sit directly above its call. A line put between the two breaks the comparison.
    const int started_line = __LINE__ + 1;
    root.Info("started", {String("version", "abc1234")});
    const int sync_line = __LINE__ + 1;
    sync.Error("sync failed", {String("title", "Say \"hi\"\tthen\nleave\x01\xff"), Err(Error(ErrorCode::kIo, "boom"))});
    const int plain_line = __LINE__ + 1;
    sync.Warn("running sync");
    root.WaitForCleanup();

    const std::string want =
        std::string(c.time) + "\tINFO\tlogging/logger_test.cpp:" + std::to_string(started_line) +
        "\tstarted\t{\"version\": \"abc1234\"}\n" +
        c.time + "\tERROR\tsync\tlogging/logger_test.cpp:" + std::to_string(sync_line) +
        "\tsync failed\t{\"title\": \"Say \\\"hi\\\"\\tthen\\nleave\\u0001\\ufffd\", \"error\": \"boom\"}\n" +
        c.time + "\tWARN\tsync\tlogging/logger_test.cpp:" + std::to_string(plain_line) + "\trunning sync\n";
    EXPECT_EQ(ReadFile(dir / "state/logs"), want) << c.zone;
    EXPECT_EQ(err.Read(), want) << c.zone;
  }
}

TEST(LoggerTest, FileFailureIsReportedAndTheLineStillReachesStandardError) {
  SetZone("UTC0");
  TempDir dir;
  // A regular file where a parent folder is needed makes creating the log folder fail, even for a
  // user whom permissions would not stop.
  testing::WriteFile(dir / "plainfile", "");
  StderrFile err(dir);
  const support::ManualClock clock{FixedTime()};
  const Logger logger = MustNew({.dir = dir / "plainfile/state", .stderr_fd = err.fd(), .clock = &clock});
  const int line = __LINE__ + 1;
  logger.Info("hello");

  const std::string entry =
      "2024-05-01T10:00:00.123Z\tINFO\tlogging/logger_test.cpp:" + std::to_string(line) + "\thello\n";
  // The entry itself comes first and the report of the failed file write follows as a line of its
  // own.
  EXPECT_EQ(err.Read(), entry + "2024-05-01T10:00:00.123Z write error: create log dir " + dir.path() +
                            "/plainfile/state: Not a directory\n");
}

TEST(LoggerTest, RefusesToStartWithoutALogFolder) {
  const Result<Logger> logger = New({.dir = "", .stderr_fd = -1});
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(logger.error().Text(), "logger: no log directory");
}

TEST(LoggerTest, StoredTokensNeverReachEitherSink) {
  TempDir dir;
  StderrFile err(dir);
  auto secrets = std::make_shared<Secrets>();
  // Both tokens end in the same digits, so one search for 0123456789 below also catches a token
  // that was cut only in part.
  secrets->Set("access-0123456789", "refresh-0123456789");
  const Logger logger = MustNew({.dir = dir.path(), .stderr_fd = err.fd(), .secrets = secrets});
  logger.Child("sync").Error(
      "token refresh failed",
      {String("title", "access-0123456789"),
       Err(Error(ErrorCode::kProtocol, "graphql http 400: {\"token\":\"refresh-0123456789\"}"))});
  for (const std::string& sink : {ReadFile(dir / "logs"), err.Read()}) {
    // The second token sits inside JSON text within the error, so redaction has to work in the
    // middle of a value and leave the escaped quotes around it intact.
    EXPECT_THAT(sink, ::testing::HasSubstr(
                          "{\"title\": \"[redacted]\", \"error\": \"graphql http 400: {\\\"token\\\":\\\"[redacted]\\\"}\"}\n"));
    EXPECT_EQ(sink.find("0123456789"), std::string::npos) << sink;
  }
}

TEST(LoggerTest, OversizedLineReachesStandardErrorOnly) {
  SetZone("UTC0");
  TempDir dir;
  StderrFile err(dir);
  const support::ManualClock clock{FixedTime()};
  // The message alone has 100 bytes, so the entry cannot fit even an empty file of 80. It is
  // refused whole, and the file stays empty instead of holding a cut line.
  const Logger logger = MustNew({.dir = dir.path(), .stderr_fd = err.fd(), .max_file_bytes = 80, .clock = &clock});
  const int line = __LINE__ + 1;
  logger.Info(std::string(100, 'm'));

  const std::string entry = "2024-05-01T10:00:00.123Z\tINFO\tlogging/logger_test.cpp:" + std::to_string(line) +
                            "\t" + std::string(100, 'm') + "\n";
  EXPECT_EQ(err.Read(), entry + "2024-05-01T10:00:00.123Z write error: write length " +
                            std::to_string(entry.size()) + " exceeds maximum file size 80\n");
  EXPECT_EQ(ReadFile(dir / "logs"), "");
}

TEST(LoggerTest, ConcurrentWritersNeverInterleaveAcrossRotations) {
  TempDir dir;
  // No StderrFile here, since its file would lie in the same folder and be counted as a backup
  // below. The 800 lines are over 60 bytes each, so they fill 4,096 bytes more than ten times.
  const Logger root = MustNew({.dir = dir.path(), .stderr_fd = -1, .max_file_bytes = 4096});
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&root, t] {
      const Logger child = root.Child("w" + std::to_string(t));
      for (int i = 0; i < 200; ++i) child.Info("tick", {String("n", std::to_string(i))});
    });
  }
  for (std::thread& writer : writers) writer.join();
  // Older backups are deleted in the background; counting before that ends could find more than
  // one.
  root.WaitForCleanup();

  int backups = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "logs") ++backups;
    std::istringstream lines(ReadFile(entry.path().string()));
    for (std::string l; std::getline(lines, l);) {
      // MatchesRegex has to match the entire line, so two entries mixed together or one cut by a
      // rotation would fail. The first character class accepts a stamp in whatever zone is set.
      EXPECT_THAT(l, MatchesRegex("[-0-9T:.+Z]+\tINFO\tw[0-3]\tlogging/logger_test.cpp:[0-9]+\ttick\t"
                                  "\\{\"n\": \"[0-9]+\"\\}"));
    }
  }
  EXPECT_EQ(backups, 1);
}

// The messages of a log's lines of named loggers, in order.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> messages;
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    std::vector<std::string> parts;
    std::istringstream fields(l);
    for (std::string part; std::getline(fields, part, '\t');) parts.push_back(part);
    // The columns are time, level, name, source position and message, so the message has index 4.
    // A line without tabs, such as a write error report, is skipped.
    if (parts.size() >= 5) messages.push_back(parts[4]);
  }
  return messages;
}

TEST(LoggerTest, HeldLinesGoOutInOrderAtTheEndBeforeAWarningOrAnotherThreadsLineOrWhenOld) {
  TempDir dir;
  StderrFile err(dir);
  support::ManualClock clock{FixedTime()};
  const Logger root = MustNew({.dir = dir.path(), .stderr_fd = err.fd(), .clock = &clock});
  const Logger sync = root.Child("sync");
  const Logger web = root.Child("web");
  using Lines = std::vector<std::string>;
  const auto logged = [&] { return Messages(ReadFile(dir / "logs")); };
  {
    // From here to the end of the scope, Info lines of this thread wait in memory. The steps below
    // go through the events that push them out early, and the destructor sends what is left.
    const LineHold held = sync.HoldLines();
    sync.Info("a");
    root.Child("other").Info("b");  // any logger of the tree, on the holding thread
    EXPECT_EQ(logged(), Lines{});
    sync.Warn("warned");
    EXPECT_EQ(logged(), (Lines{"a", "b", "warned"}));
    sync.Info("c");
    // The thread is joined at once, so the first hold is still open and c still waiting when the
    // other thread logs. Its line sends c out ahead of itself, which keeps the file in the order
    // of the calls.
    std::thread([&] {
      // The hold is taken: this thread's lines are never held.
      const LineHold second = web.HoldLines();
      web.Info("other thread");
      EXPECT_EQ(logged(), (Lines{"a", "b", "warned", "c", "other thread"}));
    }).join();
    sync.Info("d");
    // Age is checked when a line is logged: d stays in memory while the clock moves, and logging e
    // a second later sends both.
    clock.Advance(std::chrono::seconds(1));
    sync.Info("e");
    EXPECT_EQ(logged(), (Lines{"a", "b", "warned", "c", "other thread", "d", "e"}));
    sync.Info("f");
    sync.Error("failed");
    sync.Info("g");
  }
  const Lines all{"a", "b", "warned", "c", "other thread", "d", "e", "f", "failed", "g"};
  EXPECT_EQ(logged(), all);
  EXPECT_EQ(Messages(err.Read()), all);
  // Once the hold ended, nothing waits.
  sync.Info("after");
  EXPECT_EQ(logged().back(), "after");
}

TEST(LoggerTest, HeldLinesGoOutWhenTheyFillTheHoldAndRotateOneByOneWhenLargerThanTheFile) {
  TempDir dir;
  const Logger logger =
      MustNew({.dir = dir.path(), .stderr_fd = -1, .max_file_bytes = 4096, .held_bytes = 1000}).Child("sync");
  {
    const LineHold held = logger.HoldLines();
    for (int i = 0; i < 5; ++i) logger.Info("line", {String("n", std::string(150, 'x'))});
    // Five lines of about 210 bytes pass 1,000 bytes.
    EXPECT_EQ(Messages(ReadFile(dir / "logs")).size(), 5U);
    // The five lines have gone out and left the hold empty, so this one waits again and the count
    // stays at 5 until the scope ends.
    logger.Info("next");
    EXPECT_EQ(Messages(ReadFile(dir / "logs")).size(), 5U);
  }
  EXPECT_EQ(Messages(ReadFile(dir / "logs")).size(), 6U);

  TempDir small;
  const Logger tight =
      MustNew({.dir = small.path(), .stderr_fd = -1, .max_file_bytes = 500, .held_bytes = 4000}).Child("sync");
  {
    // All eight lines fit the 4,000-byte hold and leave together at the end of the scope. Two of
    // them fit a 500-byte file and a third does not, so that single release has to rotate several
    // times between lines.
    const LineHold held = tight.HoldLines();
    for (int i = 0; i < 8; ++i) tight.Info("line", {String("n", std::string(150, 'x'))});
  }
  tight.WaitForCleanup();
  // Every line whole, in the newest file or its one backup.
  std::size_t lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(small.path())) {
    const std::string text = ReadFile(entry.path().string());
    EXPECT_LE(text.size(), 500U);
    lines += Messages(text).size();
  }
  // Rotation deletes older backups, so most of the eight lines may be gone and only a lower bound
  // holds.
  EXPECT_GE(lines, 2U);
  for (const std::string& message : Messages(ReadFile(small / "logs"))) EXPECT_EQ(message, "line");
}

}  // namespace
}  // namespace bindle::logging
