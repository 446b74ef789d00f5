#include "auth/base64url.h"

#include <cstdint>

namespace bindle::auth {
namespace {

// The 6-bit value of `c`, or -1 outside the URL-safe alphabet.
int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64Url(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int pending = 0;  // sextets collected in `bits`
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    int sextet = SextetOf(c);
    if (sextet < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
    if (++pending == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xff));
      out.push_back(static_cast<char>((bits >> 8) & 0xff));
      out.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      pending = 0;
    }
  }
  // A tail of two or three sextets carries one or two bytes; its leftover
  // low bits are ignored. A single sextet cannot carry a whole byte.
  if (pending == 1) return std::nullopt;
  if (pending == 2) {
    out.push_back(static_cast<char>((bits >> 4) & 0xff));
  } else if (pending == 3) {
    out.push_back(static_cast<char>((bits >> 10) & 0xff));
    out.push_back(static_cast<char>((bits >> 2) & 0xff));
  }
  return out;
}

}  // namespace bindle::auth
