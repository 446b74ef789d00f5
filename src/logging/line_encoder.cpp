#include "logging/line_encoder.h"

#include "base/utf8.h"
#include "logging/local_time.h"

namespace bindle::logging {
namespace {

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string_view CallerPath(std::string_view file) {
  const std::size_t last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  const std::size_t before = file.rfind('/', last - 1);
  if (before == std::string_view::npos) return file;
  return file.substr(before + 1);
}

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8::SequenceLength(text.substr(i));
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

std::string EncodeLine(const Entry& entry) {
  std::string line = FormatLineTime(entry.time);
  line += '\t';
  line += LevelText(entry.level);
  if (!entry.logger_name.empty()) {
    line += '\t';
    line += entry.logger_name;
  }
  line += '\t';
  line += CallerPath(entry.file == nullptr ? "" : entry.file);
  line += ':';
  line += std::to_string(entry.line);
  line += '\t';
  line += entry.message;
  if (!entry.fields.empty()) {
    line += "\t{";
    bool first = true;
    for (const Field& field : entry.fields) {
      if (!first) line += ", ";
      first = false;
      AppendQuoted(line, field.key);
      line += ": ";
      AppendQuoted(line, field.value);
    }
    line += '}';
  }
  line += '\n';
  return line;
}

}  // namespace bindle::logging
