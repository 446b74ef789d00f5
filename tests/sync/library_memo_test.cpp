#include "sync/library_memo.h"

#include <gtest/gtest.h>

namespace bindle::sync {
namespace {

kobo::SnapshotStamp Stamp(std::uint64_t inode) {
  kobo::SnapshotStamp stamp;
  stamp.main.inode = inode;
  return stamp;
}

// A memo holding one book whose highlights a pass read, sealed at Stamp(1).
LibraryMemo Sealed() {
  LibraryMemo memo;
  LibraryAnswers& answers = memo.Remember({kobo::Book{.id = "book-1"}});
  answers.highlights[0] = HighlightSummary{.count = 2, .newest = 100};
  memo.Seal(Stamp(1));
  return memo;
}

TEST(LibraryMemoTest, ReusesAnswersOnlyForTheBytesTheyCameFrom) {
  LibraryMemo memo = Sealed();
  LibraryAnswers* reused = memo.Lookup({.unchanged = true, .found = Stamp(1)});
  ASSERT_NE(reused, nullptr);
  ASSERT_EQ(reused->books.size(), 1u);
  EXPECT_EQ(reused->books[0].id, "book-1");
  ASSERT_TRUE(reused->highlights[0]);
  EXPECT_EQ(reused->highlights[0]->count, 2);

  // In use until sealed again: a pass that ended early leaves nothing.
  EXPECT_EQ(memo.Lookup({.unchanged = true, .found = Stamp(1)}), nullptr);
  memo.Seal(Stamp(1));
  EXPECT_EQ(memo.Lookup({.unchanged = true, .found = Stamp(1)}), nullptr) << "the failed lookup forgot them";
}

TEST(LibraryMemoTest, ForgetsWhenTheSnapshotMayHaveChanged) {
  struct Case {
    const char* what;
    kobo::CopyOutcome copied;
  };
  const Case cases[] = {
      {"the copy wrote new bytes", {.unchanged = false, .found = Stamp(1)}},
      {"something touched the files since", {.unchanged = true, .found = Stamp(2)}},
  };
  for (const Case& c : cases) {
    LibraryMemo memo = Sealed();
    EXPECT_EQ(memo.Lookup(c.copied), nullptr) << c.what;
    memo.Seal(Stamp(1));
    EXPECT_EQ(memo.Lookup({.unchanged = true, .found = Stamp(1)}), nullptr) << c.what << ": not forgotten";
  }

  LibraryMemo forgotten = Sealed();
  forgotten.Forget();
  EXPECT_EQ(forgotten.Lookup({.unchanged = true, .found = Stamp(1)}), nullptr);
  EXPECT_EQ(LibraryMemo().Lookup({.unchanged = true, .found = kobo::SnapshotStamp{}}), nullptr);
}

}  // namespace
}  // namespace bindle::sync
