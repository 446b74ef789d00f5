/*
 * Table-driven checks of ParseTimestamp, which turns a date and time text into Unix seconds.
 * Accepted layouts, calendar arithmetic and rejected texts are tested separately. A rejected text
 * yields 0, the same value as the epoch itself, so a zero result alone does not tell the two
 * apart.
 */
#include "sync/timestamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bindle::sync {
namespace {

TEST(ParseTimestampTest, AcceptsTheFourLayoutsAsUtc) {
  for (const char* text : {"2024-01-15 10:30:45", "2024-01-15T10:30:45", "2024-01-15T10:30:45Z",
                           "2024-01-15T10:30:45.123", "2024-01-15T10:30:45.123456Z", "2024-01-15 10:30:45,9",
                           "2024-01-15   10:30:45", "2024-01-15T10:30:45,1Z"}) {
    // Every spelling must give the same second: a fraction after a dot or comma is dropped, not
    // rounded, so "45,9" stays at 45.
    EXPECT_EQ(ParseTimestamp(text), 1705314645) << text;
  }
}

TEST(ParseTimestampTest, ReadsCalendarAndClockFields) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // Times before 1970 are negative, and 2147483648 is one more than a signed 32-bit integer holds,
  // so the result needs 64 bits.
  const std::vector<Case> cases = {
      {"1970-01-01 00:00:00", 0},
      {"1970-01-01T0:00:01", 1},  // one-digit hour
      {"2024-02-29 23:59:59", 1709251199},
      {"2000-02-29 12:00:00", 951825600},
      {"1969-12-31 23:59:59", -1},
      {"2038-01-19T03:14:08Z", 2147483648},
      {"0000-01-01 00:00:00", -62167219200},
      {"9999-12-31T23:59:59", 253402300799},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTimestamp(c.text), c.want) << c.text;
}

TEST(ParseTimestampTest, RejectsEverythingElseWithZero) {
  // Mostly near misses of valid texts. 1900 is no leap year because it divides by 100 but not by
  // 400, unlike 2000 above.
  for (const char* text : {
           "", "2024-01-15 10:30:45Z",  // "Z" only after "T"
           "2024-02-30 10:00:00", "2023-02-29 10:00:00", "1900-02-29 10:00:00", "2024-04-31 10:00:00",
           "2024-13-01 10:00:00", "2024-00-10 10:00:00", "2024-01-00 10:00:00", "2024-01-15T10:30",
           " 2024-01-15 10:30:45", "2024-01-15 10:30:45 ", "2024-01-15t10:30:45", "2024-01-15T 10:30:45",
           "2024-01-15TT10:30:45", "2024-01-15T24:00:00", "2024-01-15T123:00:00", "2024-01-15T10:60:00",
           "2024-01-15T10:30:60", "2024-01-15T10:3:45", "2024-01-15T10:30:45.", "2024-01-15T10:30:45.Z",
           "2024-01-15T10:30:45Zx", "2024-01-15T10:30:45z", "24-01-15 10:30:45", "2024-1-15 10:30:45",
           "2024/01/15 10:30:45", "2024-01-15", "2024-01-15T10:30:45+01:00", "+024-01-15 10:30:45"}) {
    EXPECT_EQ(ParseTimestamp(text), 0) << text;
  }
}

}  // namespace
}  // namespace bindle::sync
