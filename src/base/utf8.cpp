#include "base/utf8.h"

namespace bindle::utf8 {
namespace {

bool InRange(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

}  // namespace

std::size_t SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  // Length and the allowed range of the second byte; the narrowed ranges
  // exclude overlong forms, surrogates and values above U+10FFFF (the table
  // of well-formed sequences in the Unicode standard, chapter 3).
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (InRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (InRange(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (InRange(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;  // a stray continuation byte, C0/C1 or F5..FF
  }
  if (text.size() < length || !InRange(at(1), second_low, second_high)) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!InRange(at(k), 0x80, 0xBF)) return 0;
  }
  return length;
}

char32_t Decode(std::string_view sequence) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  const std::size_t length = sequence.size();
  if (length <= 1) return length == 1 ? at(0) : 0;
  char32_t code = at(0) & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (at(k) & 0x3F);
  return code;
}

bool IsValid(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace bindle::utf8
