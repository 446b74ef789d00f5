/*
 * Checks how highlights become a newest timestamp and a list of annotations, above all for
 * unreadable dates, line breaks and colours.
 */
#include "sync/annotations.h"

#include <gtest/gtest.h>

#include <vector>

namespace bindle::sync {
namespace {

kobo::Highlight At(std::string date) {
  kobo::Highlight h;
  h.text = "t";
  h.date_created = std::move(date);
  return h;
}

TEST(ParseHighlightTimestampTest, TakesTheNewestReadableDate) {
  EXPECT_EQ(ParseHighlightTimestamp({}), 0);
  // The third date wins, read as UTC although it has no "Z"; the unreadable ones are skipped.
  EXPECT_EQ(ParseHighlightTimestamp({At("2024-01-15T10:30:45Z"), At("garbage"), At("2024-01-16 00:00:00"),
                                     At("")}),
            1705363200);
  // One second before the epoch would be -1, but the result stays at 0, the same as for no date.
  EXPECT_EQ(ParseHighlightTimestamp({At("1969-12-31 23:59:59"), At("nope")}), 0);
}

TEST(BuildAnnotationsTest, OneAnnotationPerHighlightInOrder) {
  std::vector<kobo::Highlight> highlights(3);
  highlights[0] = {"first\nline", 1, "2024-01-15T10:30:45.123", "my\r\nnote"};
  highlights[1] = {"para\n\ngraph", 4, "unreadable", ""};
  highlights[2] = {"same", -1, "2024-01-15 10:30:45", ""};

  std::vector<graphql::CreateBookAnnotation> got = BuildAnnotations(highlights);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].date, 1705314645);
  // A single break, "\n" or "\r\n", becomes one space, while the blank line in the second
  // highlight is kept.
  EXPECT_EQ(got[0].highlight, "first line");
  EXPECT_EQ(got[0].note, "my note");
  EXPECT_EQ(got[0].color, kobo::MapColor(1));
  EXPECT_EQ(got[1].date, 0);
  EXPECT_EQ(got[1].highlight, "para\n\ngraph");
  EXPECT_EQ(got[1].note, "");
  EXPECT_EQ(got[1].color, "default");
  EXPECT_EQ(got[2].color, "default");
}

}  // namespace
}  // namespace bindle::sync
