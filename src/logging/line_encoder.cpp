/*
 * Builds log lines by appending to a string the caller owns, so one buffer can collect many lines.
 * EncodeLine starts an empty one and hands it to AppendLine. Only field keys and values pass
 * through AppendQuoted; the logger name, path and message are copied as they are.
 */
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
  // With last at 0, last - 1 would wrap to npos and the second search would find the same slash
  // again, so "/a.cpp" would lose it.
  if (last == std::string_view::npos || last == 0) return file;
  const std::size_t before = file.rfind('/', last - 1);
  if (before == std::string_view::npos) return file;
  // For "src/logging/a.cpp" the slashes are at 3 and 11, and the text from 4 on is
  // "logging/a.cpp".
  return file.substr(before + 1);
}

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes that go out as they are are appended a run at a time: a pass
  // quotes a title or two on each of thousands of lines.
  std::size_t run = 0;
  std::size_t i = 0;
  // Ends the run before byte i, which goes out as `replacement`.
  auto escape = [&](std::string_view replacement) {
    out.append(text.substr(run, i - run));
    out += replacement;
    // Steps past the replaced byte, so code calling escape must not advance i itself.
    run = ++i;
  };
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = utf8::SequenceLength(text.substr(i));
      if (length == 0) {
        // Replaces one byte only; the next is then examined afresh.
        escape("\\ufffd");
      } else {
        i += length;
      }
      continue;
    }
    switch (byte) {
      case '"': escape("\\\""); break;
      case '\\': escape("\\\\"); break;
      case '\n': escape("\\n"); break;
      case '\r': escape("\\r"); break;
      case '\t': escape("\\t"); break;
      default:
        if (byte < 0x20) {
          const char code[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
          escape(std::string_view(code, sizeof code));
        } else {
          ++i;
        }
    }
  }
  // The tail after the last escape, or the whole text when nothing was escaped.
  out.append(text.substr(run));
  out += '"';
}

std::string EncodeLine(const Entry& entry) {
  std::string line;
  AppendLine(line, entry);
  return line;
}

void AppendLine(std::string& line, const Entry& entry) {
  line += FormatLineTime(entry.time);
  line += '\t';
  line += LevelText(entry.level);
  if (!entry.logger_name.empty()) {
    line += '\t';
    line += entry.logger_name;
  }
  line += '\t';
  // A string_view must not be built from a null pointer, hence the empty path.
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
}

}  // namespace bindle::logging
