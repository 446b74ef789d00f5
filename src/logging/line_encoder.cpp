#include "logging/line_encoder.h"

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

bool IsContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// Length of the well-formed UTF-8 sequence starting at text[0], or 0 when
// text[0] does not begin one. Overlong forms, surrogates and code points
// above U+10FFFF are not well formed.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead >= 0xC2 && lead <= 0xDF) {
    return text.size() >= 2 && IsContinuation(at(1)) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (text.size() < 3) return 0;
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return IsContinuation(at(1), low, high) && IsContinuation(at(2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (text.size() < 4) return 0;
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return IsContinuation(at(1), low, high) && IsContinuation(at(2)) && IsContinuation(at(3)) ? 4 : 0;
  }
  return 0;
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
    const std::size_t length = Utf8SequenceLength(text.substr(i));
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
