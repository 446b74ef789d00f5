#include "schedule/library_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "schedule/library_trigger.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace bindle::schedule {
namespace {

constexpr char kFile[] = "KoboReader.sqlite";

// The events that came within `ms` (none when nothing came).
LibraryEvents EventsWithin(LibraryWatch& watch, int ms = 1000) {
  pollfd fd{watch.fd(), POLLIN, 0};
  if (::poll(&fd, 1, ms) <= 0) return {};
  return watch.Read();
}

std::unique_ptr<LibraryWatch> OpenWatch(const std::string& folder) {
  Result<std::unique_ptr<LibraryWatch>> watch = LibraryWatch::Open(folder, kFile);
  if (!watch) ADD_FAILURE() << watch.error().Text();
  return watch ? std::move(*watch) : nullptr;
}

TEST(LibraryWatch, WritesToTheLibraryAndItsLogAreChangesOthersAreNot) {
  support::TempDir dir;
  std::unique_ptr<LibraryWatch> watch = OpenWatch(dir.path());
  ASSERT_NE(watch, nullptr);
  EXPECT_FALSE(EventsWithin(*watch, 50).changed) << "nothing is armed yet";
  ASSERT_TRUE(watch->Arm());
  ASSERT_TRUE(watch->armed());

  struct Write {
    std::string name;
    bool changed;
  };
  for (const Write& w : {Write{std::string(kFile) + "-wal", true}, Write{kFile, true},
                         Write{std::string(kFile) + "-shm", false}, Write{"KoboReader.sqlite-journal", false},
                         Write{"other.sqlite-wal", false}}) {
    SCOPED_TRACE(w.name);
    support::WriteFile(dir / w.name, "x");
    LibraryEvents events = EventsWithin(*watch, w.changed ? 1000 : 100);
    EXPECT_EQ(events.changed, w.changed);
    EXPECT_FALSE(events.lost);
  }

  // A desktop manager putting a new library in place.
  support::WriteFile(dir / "new", "x");
  (void)EventsWithin(*watch, 100);
  std::filesystem::rename(dir / "new", dir / kFile);
  EXPECT_TRUE(EventsWithin(*watch).changed);

  watch->Disarm();
  EXPECT_FALSE(watch->armed());
  support::WriteFile(dir / (std::string(kFile) + "-wal"), "y");
  EXPECT_FALSE(EventsWithin(*watch, 100).changed);
}

// A pass reads the library through a read-only SQLite connection while the
// reading software holds it open in WAL mode. SQLite opens the log for
// writing even then, so closing it must not count as a change: every pass
// would otherwise ask for the next one.
TEST(LibraryWatch, AReadOnlyReaderIsNoChange) {
  support::TempDir dir;
  const std::string path = dir / kFile;
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::unique_ptr<LibraryWatch> watch = OpenWatch(dir.path());
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(watch->Arm());

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  EXPECT_FALSE(EventsWithin(*watch, 200).changed);

  // The writer's commit is one.
  ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(EventsWithin(*watch).changed);
  sqlite3_close(writer);
}

TEST(LibraryWatch, AMissingFolderIsNotFound) {
  support::TempDir dir;
  std::unique_ptr<LibraryWatch> watch = OpenWatch(dir / "gone");
  ASSERT_NE(watch, nullptr);
  Status armed = watch->Arm();
  ASSERT_FALSE(armed);
  EXPECT_EQ(armed.error().code(), ErrorCode::kNotFound);
  EXPECT_NE(armed.error().Text().find("library watch: " + dir / "gone"), std::string::npos) << armed.error().Text();
}

// The user partition leaving for USB storage: a tmpfs over the folder,
// unmounted under the armed watch, in a mount namespace of the test's own.
TEST(LibraryWatch, HoldsNothingOnThePartitionAndArmsAgainWhenItReturns) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  support::TempDir dir;
  const std::string folder = dir / ".kobo";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(mount("onboard", folder.c_str(), "tmpfs", 0, nullptr), 0);
  std::unique_ptr<LibraryWatch> watch = OpenWatch(folder);
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(watch->Arm());

  // A plain unmount fails with EBUSY while anything holds the mount.
  ASSERT_EQ(umount2(folder.c_str(), 0), 0) << "the watch kept the partition busy";
  LibraryEvents events = EventsWithin(*watch);
  EXPECT_TRUE(events.lost);
  EXPECT_FALSE(watch->armed());

  ASSERT_EQ(mount("onboard", folder.c_str(), "tmpfs", 0, nullptr), 0);
  ASSERT_TRUE(watch->Arm());
  support::WriteFile(folder + "/" + kFile + "-wal", "x");
  EXPECT_TRUE(EventsWithin(*watch).changed);

  // The firmware's lazy unmount, then the partition back again.
  ASSERT_EQ(umount2(folder.c_str(), MNT_DETACH), 0);
  EXPECT_TRUE(EventsWithin(*watch).lost);
  ASSERT_EQ(mount("onboard", folder.c_str(), "tmpfs", 0, nullptr), 0);
  ASSERT_TRUE(watch->Arm());
  support::WriteFile(folder + "/" + kFile, "x");
  EXPECT_TRUE(EventsWithin(*watch).changed);

  // Gone and back before anyone read that it went: armed again, the old
  // watch's news is stale.
  ASSERT_EQ(umount2(folder.c_str(), MNT_DETACH), 0);
  ASSERT_EQ(mount("onboard", folder.c_str(), "tmpfs", 0, nullptr), 0);
  ASSERT_TRUE(watch->Arm());
  support::WriteFile(folder + "/" + kFile, "x");
  LibraryEvents events_after_return = EventsWithin(*watch);
  EXPECT_TRUE(events_after_return.changed);
  EXPECT_FALSE(events_after_return.lost);
  EXPECT_TRUE(watch->armed());
  ASSERT_EQ(umount2(folder.c_str(), 0), 0);
}

// The trigger on the real clock with short timings: a change with Wi-Fi up
// gives one call; a change with Wi-Fi down gives none and removes the watch
// until Rearm.
TEST(LibraryTrigger, CallsBackOnlyForChangesMadeWhileWifiIsUp) {
  support::TempDir dir;
  support::TempDir logs;
  std::atomic<bool> wifi{true};
  std::atomic<int> due{0};
  Result<std::unique_ptr<LibraryTrigger>> trigger = LibraryTrigger::Start(
      *logging::New({.dir = logs.path()}),
      {.folder = dir.path(),
       .file = kFile,
       .wifi_up = [&wifi] { return wifi.load(); },
       .on_due = [&due] { due.fetch_add(1); },
       .timing = {.quiet = std::chrono::milliseconds(50),
                  .longest = std::chrono::milliseconds(200),
                  .spacing = std::chrono::milliseconds(100)}});
  ASSERT_TRUE(trigger) << trigger.error().Text();
  const std::string wal = dir / (std::string(kFile) + "-wal");

  support::WriteFile(wal, "a");
  support::WriteFile(wal, "b");
  EXPECT_TRUE(support::PollUntil([&] { return due.load() == 1; }));
  ASSERT_TRUE((*trigger)->armed());

  wifi = false;
  support::WriteFile(wal, "c");
  EXPECT_TRUE(support::PollUntil([&] { return !(*trigger)->armed(); })) << "the watch stays set while Wi-Fi is down";
  support::WriteFile(wal, "d");
  wifi = true;
  (*trigger)->Rearm();
  EXPECT_TRUE((*trigger)->armed());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(due.load(), 1) << "changes made with Wi-Fi down asked for a pass";

  support::WriteFile(wal, "e");
  EXPECT_TRUE(support::PollUntil([&] { return due.load() == 2; }));
}

// A reading session commits every few page turns: once a pass waits, the
// commits stay queued until it falls due instead of waking the thread one
// by one. Wi-Fi is asked once a wake-up, so its count tells the wake-ups.
TEST(LibraryTrigger, ChangesWhileAPassWaitsWakeNothingUntilItFallsDue) {
  support::TempDir dir;
  support::TempDir logs;
  std::atomic<int> asked{0};
  std::atomic<int> due{0};
  Result<std::unique_ptr<LibraryTrigger>> trigger = LibraryTrigger::Start(
      *logging::New({.dir = logs.path()}),
      {.folder = dir.path(),
       .file = kFile,
       .wifi_up = [&asked] {
         asked.fetch_add(1);
         return true;
       },
       .on_due = [&due] { due.fetch_add(1); },
       .timing = {.quiet = std::chrono::milliseconds(100),
                  .longest = std::chrono::seconds(5),
                  .spacing = std::chrono::milliseconds(0)}});
  ASSERT_TRUE(trigger) << trigger.error().Text();
  const std::string wal = dir / (std::string(kFile) + "-wal");

  constexpr int kCommits = 40;
  for (int i = 0; i < kCommits; ++i) {
    support::WriteFile(wal, std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(support::PollUntil([&] { return due.load() == 1; })) << "the commits asked for no pass";
  EXPECT_LT(asked.load(), kCommits / 2) << "the thread woke for the commits one by one";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(due.load(), 1) << "commits already covered asked for another pass";
}

}  // namespace
}  // namespace bindle::schedule
