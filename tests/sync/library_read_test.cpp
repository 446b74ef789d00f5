#include "sync/library_read.h"

#include <gtest/gtest.h>

#include <functional>

#include "kobo/fixture/kobo_fixture.h"
#include "kobo/gate.h"
#include "kobo/reader.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace bindle::sync {
namespace {

// The system clock, which runs `hook` once, at its `at`-th reading of steady
// time: a read begins by reading it for its deadline and, once it holds its
// state, for its start.
class HookedClock final : public base::Clock {
 public:
  HookedClock(int at, std::function<void()> hook) : at_(at), hook_(std::move(hook)) {}
  WallTime Wall() const override { return base::SystemClock().Wall(); }
  SteadyTime Steady() const override {
    if (++calls_ == at_) hook_();
    return base::SystemClock().Steady();
  }
  void WaitUntil(CondVar& cv, Mutex& mu, SteadyTime deadline) const override REQUIRES(mu) {
    base::SystemClock().WaitUntil(cv, mu, deadline);
  }

 private:
  const int at_;
  const std::function<void()> hook_;
  mutable int calls_ = 0;
};

// The reading software rebuilds its content table, as a firmware update's
// migration does, and checkpoints it into the main file, in a program of
// its own.
constexpr const char kRebuildContent[] =
    "import sqlite3, sys\n"
    "db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=0)\n"
    "db.execute('PRAGMA secure_delete=ON')\n"
    "db.executescript('BEGIN; CREATE TABLE content_new AS SELECT * FROM content; DROP TABLE content;'\n"
    "                 ' ALTER TABLE content_new RENAME TO content; COMMIT;')\n"
    "db.execute('PRAGMA wal_checkpoint(TRUNCATE)')\n"
    "db.close()\n";

// A WAL library nobody had open is read by hand; the reading software
// opens it and rewrites the table being listed before the books query runs,
// which then fails on pages that no longer hold what the read expects. The
// read did not stand, so the failure is no verdict on the library: it is
// read again, and the second read lists the book.
TEST(ReadLibrary, AFailureInAReadThatDidNotStandIsReadAgain) {
  support::TempDir dir;
  const std::string path = dir / "KoboReader.sqlite";
  {
    auto library = kobo::fixture::LibraryBuilder::Create(path);
    ASSERT_TRUE(library) << library.error().Text();
    ASSERT_TRUE(library->AddBook({.content_id = "book"}));
    ASSERT_TRUE(library->AddBookmark({.volume_id = "book"}));
    ASSERT_TRUE(library->Close());
  }
  int rebuilt = -1;
  HookedClock clock(2, [&] { rebuilt = support::RunPython(kRebuildContent, {path}); });
  auto opened = kobo::OpenDatabase(path, clock);
  ASSERT_TRUE(opened) << opened.error().Text();
  kobo::LibraryGate gate(dir.path());

  auto read = ReadLibrary(**opened, gate, std::chrono::seconds(10));
  ASSERT_EQ(rebuilt, 0);
  ASSERT_TRUE(read) << read.error().error.Text();
  ASSERT_EQ(read->books.size(), 1u);
  EXPECT_EQ(read->books[0].id, "book");
  ASSERT_TRUE(read->highlights[0].has_value());
  EXPECT_EQ(read->highlights[0]->count, 1);
}

}  // namespace
}  // namespace bindle::sync
