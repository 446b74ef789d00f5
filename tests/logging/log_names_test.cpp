/*
 * Checks how the log file's path is built from a directory and which file names are recognised as
 * its timestamped backups.
 */
#include "logging/log_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bindle::logging {
namespace {

TEST(LogNamesTest, PathJoinsDirectoryOnce) {
  EXPECT_EQ(LogFilePath("/usr/local/bin/bindle"), "/usr/local/bin/bindle/logs");
  EXPECT_EQ(LogFilePath("/tmp/x/"), "/tmp/x/logs");
}

// The whole name must match: a prefix before "logs-", a suffix such as ".gz" or absent
// milliseconds all disqualify it, and so does a date or hour that does not exist.
TEST(LogNamesTest, OnlyRealBackupTimesCount) {
  struct Case {
    std::string name;
    bool backup;
  };
  const std::vector<Case> cases = {
      {"logs-2024-05-01T10-00-00.123", true},
      {"logs-2024-02-29T23-59-59.999", true},   // leap day
      {"logs-2023-02-29T00-00-00.000", false},  // no such day
      {"logs-2024-13-01T00-00-00.000", false},
      {"logs-2024-05-01T24-00-00.000", false},
      {"logs-2024-05-01T10:00:00.123", false},  // the line layout, not the backup one
      {"logs-2024-05-01T10-00-00.123.gz", false},
      {"logs-2024-05-01T10-00-00", false},
      {"xlogs-2024-05-01T10-00-00.123", false},
      {"logs", false},
      {"logs-notatime", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupTimeOf(c.name).has_value(), c.backup) << c.name;
  }
  // The result is the text after "logs-", unparsed.
  EXPECT_EQ(BackupTimeOf("logs-2024-05-01T10-00-00.123"), std::optional<std::string_view>("2024-05-01T10-00-00.123"));
}

}  // namespace
}  // namespace bindle::logging
