#include "sync/text.h"

#include <cstddef>
#include <cstdint>

namespace bindle::sync {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

struct Rune {
  char32_t code;
  std::size_t width;  // bytes taken from the input
  bool valid;
};

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the character at `i`. An invalid byte is a character of its own:
// {U+FFFD, 1, false}. Overlong forms, surrogates and values above U+10FFFF
// are invalid, as are sequences cut short.
Rune DecodeAt(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  const Rune invalid{0xFFFD, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (i + need >= s.size()) return invalid;
  if (at(i + 1) < lo || at(i + 1) > hi) return invalid;
  char32_t code = b0 & (0x3F >> need);
  for (std::size_t k = 1; k <= need; ++k) {
    if (!IsContinuation(at(i + k))) return invalid;
    code = (code << 6) | (at(i + k) & 0x3F);
  }
  return {code, need + 1, true};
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

std::vector<std::string> splitAuthors(std::string_view authors) {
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
