/*
 * Checks that a memo hands back remembered answers under the stamp they were remembered with, and
 * nothing under another stamp, an unsettled one, or after Forget. The steps share one memo, so
 * their order matters.
 */
#include "sync/library_memo.h"

#include <gtest/gtest.h>

namespace bindle::sync {
namespace {

kobo::LibraryStamp Stamp(unsigned char change_counter) {
  kobo::LibraryStamp stamp;
  // Stamps built here differ in this byte alone, which is enough to make Stamp(2) miss what was
  // remembered under Stamp(1).
  stamp.header[27] = change_counter;
  return stamp;
}

LibraryAnswers OneBook() {
  LibraryAnswers answers;
  answers.books = {kobo::Book{.id = "book-1"}};
  answers.highlights = {HighlightSummary{.count = 2, .newest = 100}};
  return answers;
}

TEST(LibraryMemoTest, ReusesAnswersOnlyUnderTheStampTheyWereReadUnder) {
  LibraryMemo memo;
  EXPECT_EQ(memo.Lookup(Stamp(1)), nullptr);
  memo.Remember(OneBook(), Stamp(1));
  const LibraryAnswers* reused = memo.Lookup(Stamp(1));
  ASSERT_NE(reused, nullptr);
  ASSERT_EQ(reused->books.size(), 1u);
  EXPECT_EQ(reused->books[0].id, "book-1");
  EXPECT_EQ(reused->highlights[0]->count, 2);
  EXPECT_EQ(memo.Lookup(Stamp(2)), nullptr);
  // The miss under Stamp(2) did not drop the answers.
  EXPECT_NE(memo.Lookup(Stamp(1)), nullptr);

  // A stamp taken while a writer was updating the WAL index equals nothing.
  kobo::LibraryStamp unsettled = Stamp(1);
  unsettled.settled = false;
  EXPECT_EQ(memo.Lookup(unsettled), nullptr);
  LibraryMemo under_unsettled;
  under_unsettled.Remember(OneBook(), unsettled);
  EXPECT_EQ(under_unsettled.Lookup(unsettled), nullptr);

  memo.Forget();
  EXPECT_EQ(memo.Lookup(Stamp(1)), nullptr);
}

}  // namespace
}  // namespace bindle::sync
