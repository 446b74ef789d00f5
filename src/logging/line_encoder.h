// Turns one log entry into its line: tab-separated time, level, logger name
// (omitted when empty), caller and message, then the fields as a JSON-ish
// object when there are any, and a line feed.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace bindle::logging {

enum class Level { kInfo, kWarn, kError };

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view logger_name;
  const char* file = "";  // as given by __builtin_FILE()
  int line = 0;
  std::string_view message;
  std::span<const Field> fields;
};

std::string EncodeLine(const Entry& entry);
// The same line appended to `out`.
void AppendLine(std::string& out, const Entry& entry);

// "dir/file.cpp" from any path: the last directory and the file name, or
// the path unchanged when it has fewer parts.
std::string_view CallerPath(std::string_view file);

// Appends `text` as a double-quoted string: \" \\ \n \r \t, other bytes below
// 0x20 as \u00xx, each byte that does not begin valid UTF-8 as \ufffd, and
// everything else as is.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace bindle::logging
