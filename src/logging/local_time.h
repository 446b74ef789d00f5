// Renders points in time in the device's local zone (localtime_r, so the
// process's TZ as of the last tzset()). Milliseconds are truncated.
#pragma once

#include <chrono>
#include <string>

namespace bindle::logging {

// "2024-05-01T10:00:00.123Z", or "...123+0100" when the local offset is not
// zero: the time part of a log line.
std::string FormatLineTime(std::chrono::system_clock::time_point time);

// "2024-05-01T10-00-00.123": the time part of a backup file's name.
std::string FormatBackupTime(std::chrono::system_clock::time_point time);

}  // namespace bindle::logging
