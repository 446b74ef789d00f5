/*
 * Checks when a CopyWriter lets its keeper write, when it retries and what it logs. The tests call
 * Changed and Mounted, and the writer reacts in its own time, so a wanted result is polled for
 * with Eventually, while an unwanted one is ruled out by first sleeping through several intervals.
 * The result is read from the copy itself or from the log files.
 */
#include "state/copy_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "state/state_copy.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "sync/log_lines.h"

namespace bindle::state {
namespace {

using namespace std::chrono_literals;
using support::ReadFile;
using support::TempDir;
using support::WriteFile;

// Short times: the writer's coalescing itself is not what is measured here.
constexpr CopyWriterOptions kQuick{.settle = 5ms, .interval = 20ms};

// Polls every 5 ms for up to 10 seconds. The last call after the deadline catches a condition that
// became true during the final sleep.
bool Eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

int CountLogged(const std::string& dir, const std::string& message) {
  int count = 0;
  for (const auto& line : sync::testutil::ReadLogLines(dir)) count += line.message == message ? 1 : 0;
  return count;
}

class CopyWriterTest : public ::testing::Test {
 protected:
  // Tokens are set here because a new keeper over a store without them writes no copy.
  CopyWriterTest() : store_(dir_ / "state"), log_(*logging::New({.dir = dir_ / "log", .stderr_fd = -1})) {
    EXPECT_TRUE(store_.Load());
    EXPECT_TRUE(store_.SetTokens("access", "refresh"));
  }

  std::string copy_path() const { return dir_ / "onboard/.adds/bindle/state-copy"; }
  // The keeper and writer use store_ and log_ of the fixture, so a test holds the writer in a
  // local variable, which is destroyed before them.
  std::unique_ptr<CopyWriter> Start(bool mounted) {
    return CopyWriter::Start(
        std::make_unique<CopyKeeper>(copy_path(), store_, [] { return std::string("bindle-kobo"); }), log_, mounted,
        kQuick);
  }

  TempDir dir_;
  Manager store_;
  logging::Logger log_;
};

TEST_F(CopyWriterTest, NothingIsWrittenWhileThePartitionIsAwayAndItsReturnCatchesUp) {
  auto writer = Start(/*mounted=*/false);
  ASSERT_TRUE(store_.SetTokens("access-2", "refresh-2"));
  writer->Changed();
  std::this_thread::sleep_for(200ms);
  // The sleep spans ten intervals of 20 ms. Looking for the topmost folder also catches a writer
  // that only got as far as creating directories.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "onboard"));

  writer->Mounted(true);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(copy_path()); }));
  EXPECT_TRUE(Eventually([&] {
    Result<StateCopy> copy = DecodeStateCopy(ReadFile(copy_path()), "copy");
    return copy && copy->user().access_token() == "access-2";
  }));

  // Gone while away (a computer removed it): written again on the return.
  writer->Mounted(false);
  std::filesystem::remove(copy_path());
  writer->Mounted(true);
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(copy_path()); }));
}

TEST_F(CopyWriterTest, AFailureIsLoggedOncePerStreakAndRetried) {
  std::filesystem::create_directories(dir_ / "onboard");
  WriteFile(dir_ / "onboard/.adds", "");  // blocks the copy's folder
  auto writer = Start(/*mounted=*/true);
  ASSERT_TRUE(Eventually([&] { return CountLogged(dir_ / "log", "write state copy failed") == 1; }));
  // Several more attempts, one interval apart, each failing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CountLogged(dir_ / "log", "write state copy failed"), 1);

  std::filesystem::remove(dir_ / "onboard/.adds");
  // No Changed call comes before this: the writer must retry by itself.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(copy_path()); }));
  EXPECT_TRUE(Eventually([&] { return CountLogged(dir_ / "log", "state copy up to date again") == 1; }));
}

TEST_F(CopyWriterTest, ChangesWhileABurstSettlesEndUpInTheCopy) {
  auto writer = Start(/*mounted=*/true);
  for (int i = 0; i < 20; ++i) {
    BookState book;
    book.set_highlight_count(i + 1);
    ASSERT_TRUE(store_.SetBookState("book-" + std::to_string(i), book, BookSave::kBatched));
    writer->Changed();
  }
  // Held records are not visible to readers until saved, so the flush comes before the last
  // Changed; in the other order the writer could copy fewer than 20 books.
  ASSERT_TRUE(store_.FlushBookStates());
  writer->Changed();
  EXPECT_TRUE(Eventually([&] {
    Result<StateCopy> copy = DecodeStateCopy(ReadFile(copy_path()), "copy");
    return copy && copy->device().books_size() == 20;
  }));
}

}  // namespace
}  // namespace bindle::state
