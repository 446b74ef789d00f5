/*
 * Decodes form-encoded text in one left-to-right pass, so the output of an escape is not decoded
 * again: %2541 becomes %41.
 */
#include "base/query_unescape.h"

namespace bindle {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexDigitValue(text[i + 1]);
      const int low = HexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // For %2F this is 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(high * 16 + low);
      // The loop's own ++i steps over the third character.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace bindle
