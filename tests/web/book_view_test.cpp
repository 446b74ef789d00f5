/*
 * Checks how stored book records become the rows and dates shown to a reader. Dates depend on the
 * process time zone, so a test that expects a particular day calls SetZone first. The list test
 * builds a device state in memory and compares order, joined authors and formatted dates.
 */
#include "web/book_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace bindle::web {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Changes the zone for the whole process, and it stays set for later tests; tzset makes the C
// library reread TZ.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

TEST(FormatDateTest, UsesTheLocalZone) {
  const std::int64_t late_evening_utc = 1709681400;  // 2024-03-05 23:30 UTC
  SetZone("UTC0");
  EXPECT_EQ(FormatDate(late_evening_utc), "Mar 5, 2024");
  // POSIX zone strings count westward, so "JST-9" is nine hours ahead of UTC: 23:30 on Mar 5
  // becomes 08:30 on Mar 6.
  SetZone("JST-9");
  EXPECT_EQ(FormatDate(late_evening_utc), "Mar 6, 2024");
  SetZone("EST5");
  EXPECT_EQ(FormatDate(1704794400), "Jan 9, 2024");  // no leading zero
}

TEST(FormatDateTest, NoDateWithoutATime) {
  SetZone("UTC0");
  EXPECT_EQ(FormatDate(0), "");
  EXPECT_EQ(FormatDate(-5), "");
  // The year of this time would not fit the int in struct tm, so there is no date to show.
  EXPECT_EQ(FormatDate(std::numeric_limits<std::int64_t>::max()), "");
}

state::BookState Book(std::string title, std::vector<std::string> authors, std::int64_t ts) {
  state::BookState book;
  book.set_title(std::move(title));
  for (auto& a : authors) book.add_authors(a);
  book.set_last_highlight_ts(ts);
  book.set_highlight_count(3);
  return book;
}

TEST(BookViewsTest, TitledBooksNewestFirstWithJoinedAuthors) {
  SetZone("UTC0");
  state::DeviceState device;
  auto& books = *device.mutable_books();
  books["a"] = Book("Old", {"One"}, 1704794400);
  books["b"] = Book("Undated", {}, 0);
  books["c"] = Book("New", {"One", "Two"}, 1709681400);
  // Has the latest time of the four, so it would come first if untitled books were listed.
  books["d"] = Book("", {"Nobody"}, 1709999999);  // no title: not listed

  const std::vector<BookView> views = BookViews(device);
  EXPECT_THAT(views, ElementsAre(Field(&BookView::title, "New"), Field(&BookView::title, "Old"),
                                 Field(&BookView::title, "Undated")));
  EXPECT_EQ(views[0].authors, "One, Two");
  EXPECT_EQ(views[0].last_sync, "Mar 5, 2024");
  EXPECT_EQ(views[0].highlight_count, 3);
  EXPECT_EQ(views[1].authors, "One");
  EXPECT_EQ(views[2].authors, "");
  EXPECT_EQ(views[2].last_sync, "");
}

}  // namespace
}  // namespace bindle::web
