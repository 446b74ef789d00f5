// Names of the log file and its backups: <dir>/logs and
// <dir>/logs-YYYY-MM-DDThh-mm-ss.fff (local time).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bindle::logging {

inline constexpr std::string_view kLogFileName = "logs";

std::string LogFilePath(std::string_view dir);

// "logs-2024-05-01T10-00-00.123" for a rotation at `time`.
std::string BackupFileName(std::chrono::system_clock::time_point time);

// The time part of a backup file's name ("2024-05-01T10-00-00.123"), or
// nothing when `name` is not a backup name or its time is not a real
// calendar time. The returned text sorts in time order.
std::optional<std::string_view> BackupTimeOf(std::string_view name);

}  // namespace bindle::logging
