// Reads back the lines a test's logger wrote to <dir>/logs.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bindle::sync::testutil {

struct LogLine {
  std::string level, logger, message, fields;  // fields: the JSON-ish object, or empty
};

// Lines in the file's order. Parts are tab-separated: time, level, logger
// name (absent for the root logger), caller, message, fields.
inline std::vector<LogLine> ReadLogLines(const std::string& dir) {
  std::vector<LogLine> lines;
  std::ifstream in(dir + "/logs");
  std::string text;
  while (std::getline(in, text)) {
    std::vector<std::string> parts;
    std::stringstream split(text);
    for (std::string part; std::getline(split, part, '\t');) parts.push_back(part);
    if (parts.size() < 4) continue;
    LogLine line;
    line.level = parts[1];
    std::size_t next = 2;
    // The caller part holds "dir/file:line"; a logger name has no colon.
    if (parts[2].find(':') == std::string::npos) line.logger = parts[next++];
    ++next;  // caller
    if (next < parts.size()) line.message = parts[next++];
    if (next < parts.size()) line.fields = parts[next];
    lines.push_back(line);
  }
  return lines;
}

// The messages of `lines`, in order.
inline std::vector<std::string> Messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> messages;
  for (const LogLine& l : lines) messages.push_back(l.message);
  return messages;
}

}  // namespace bindle::sync::testutil
