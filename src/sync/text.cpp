#include "sync/text.h"

#include <cstddef>
#include <cstdint>

#include "base/utf8.h"

namespace bindle::sync {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

struct Rune {
  char32_t code;
  std::size_t width;  // bytes taken from the input
  bool valid;
};

// Decodes the character at `i`. An invalid byte is a character of its own:
// {U+FFFD, 1, false}.
Rune DecodeAt(std::string_view s, std::size_t i) {
  const std::string_view rest = s.substr(i);
  const std::size_t width = utf8::SequenceLength(rest);
  if (width == 0) return {0xFFFD, 1, false};
  return {utf8::Decode(rest.substr(0, width)), width, true};
}

// The characters with the Unicode White_Space property.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// `piece` without white space at either end.
std::string_view TrimSpace(std::string_view piece) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-space character
  bool seen_text = false;
  for (std::size_t i = 0; i < piece.size();) {
    Rune r = DecodeAt(piece, i);
    if (!(r.valid && IsUnicodeSpace(r.code))) {
      if (!seen_text) begin = i;
      seen_text = true;
      end = i + r.width;
    }
    i += r.width;
  }
  return seen_text ? piece.substr(begin, end - begin) : std::string_view();
}

}  // namespace

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Rune r = DecodeAt(text, i);
    if (r.valid) {
      out.append(text.substr(i, r.width));
    } else {
      out.append(kReplacement);
    }
    i += r.width;
  }
  return out;
}

std::string NormalizeText(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    joined.push_back(text[i]);
  }

  std::string out;
  out.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size();) {
    // An LF byte is always a character of its own, so its neighbours can be
    // read byte by byte.
    if (joined[i] == '\n') {
      bool beside_lf = (i > 0 && joined[i - 1] == '\n') || (i + 1 < joined.size() && joined[i + 1] == '\n');
      out.push_back(beside_lf ? '\n' : ' ');
      ++i;
      continue;
    }
    Rune r = DecodeAt(joined, i);
    if (r.valid) {
      out.append(joined, i, r.width);
    } else {
      out.append(kReplacement);
    }
    i += r.width;
  }
  return out;
}

std::vector<std::string> SplitAuthors(std::string_view authors) {
  std::vector<std::string> names;
  if (authors.empty()) return names;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= authors.size(); ++i) {
    if (i < authors.size() && authors[i] != ',' && authors[i] != '&') continue;
    std::string_view name = TrimSpace(authors.substr(start, i - start));
    if (!name.empty()) names.emplace_back(name);
    start = i + 1;
  }
  if (names.empty()) names.emplace_back(authors);
  return names;
}

}  // namespace bindle::sync
