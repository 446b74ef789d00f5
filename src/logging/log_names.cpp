/*
 * Builds the log file's path and its backups' names, and recognises such names again.
 * BackupFileName and BackupTimeOf must agree on one fixed-width layout, so a change to what
 * FormatBackupTime writes needs a matching kBackupLayout, or new backups go unrecognised.
 */
#include "logging/log_names.h"

#include "logging/local_time.h"

namespace bindle::logging {
namespace {

constexpr std::string_view kBackupLayout = "dddd-dd-ddTdd-dd-dd.ddd";

// Checks nothing: the caller must already have proved that every character is a digit.
int Number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string LogFilePath(std::string_view dir) {
  std::string path(dir);
  // An empty dir stays empty, giving the relative path "logs".
  if (!path.empty() && path.back() != '/') path += '/';
  path += kLogFileName;
  return path;
}

std::string BackupFileName(std::chrono::system_clock::time_point time) {
  std::string name(kLogFileName);
  name += '-';
  name += FormatBackupTime(time);
  return name;
}

std::optional<std::string_view> BackupTimeOf(std::string_view name) {
  // The length, 4 + 1 + 23 = 28, is tested first, which keeps the index of the dash in bounds.
  if (name.size() != kLogFileName.size() + 1 + kBackupLayout.size() || !name.starts_with(kLogFileName) ||
      name[kLogFileName.size()] != '-') {
    return std::nullopt;
  }
  const std::string_view time = name.substr(kLogFileName.size() + 1);
  for (std::size_t i = 0; i < time.size(); ++i) {
    const bool want_digit = kBackupLayout[i] == 'd';
    const bool is_digit = time[i] >= '0' && time[i] <= '9';
    if (want_digit ? !is_digit : time[i] != kBackupLayout[i]) return std::nullopt;
  }
  const int year = Number(time.substr(0, 4));
  const int month = Number(time.substr(5, 2));
  const int day = Number(time.substr(8, 2));
  const int hour = Number(time.substr(11, 2));
  const int minute = Number(time.substr(14, 2));
  const int second = Number(time.substr(17, 2));
  // The month range comes before DaysInMonth, which indexes its table by month; 2023-02-29 fails
  // as 29 > 28.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  // Points into the caller's text, so it must not outlive it.
  return time;
}

}  // namespace bindle::logging
