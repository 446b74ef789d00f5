/*
 * Encodes column values as one tagged, self-delimiting byte string and folds it into 64 bits;
 * strings to be compared must have their columns appended in the same order.
 */
#include "kobo/row_values.h"

#include <bit>

namespace bindle::kobo {
namespace {

void AppendFixed(std::string& out, char tag, std::uint64_t bits) {
  out.push_back(tag);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((bits >> shift) & 0xff));
}

// The length keeps neighbouring values from running together: "ab" becomes 't', seven zero bytes,
// 2, 'a', 'b'.
void AppendSized(std::string& out, char tag, std::string_view bytes) {
  AppendFixed(out, tag, bytes.size());
  out.append(bytes);
}

}  // namespace

void AppendNullValue(std::string& out) { out.push_back('n'); }

void AppendIntegerValue(std::string& out, std::int64_t value) {
  AppendFixed(out, 'i', static_cast<std::uint64_t>(value));
}

// Compares by bit pattern, so 0.0 and -0.0 count as different.
void AppendRealValue(std::string& out, double value) { AppendFixed(out, 'r', std::bit_cast<std::uint64_t>(value)); }

void AppendTextValue(std::string& out, std::string_view text) { AppendSized(out, 't', text); }

void AppendBlobValue(std::string& out, std::string_view bytes) { AppendSized(out, 'b', bytes); }

std::uint64_t PrintOf(std::string_view values) {
  // Eight bytes at a time through SplitMix64's finalizer, which spreads
  // every input bit over the whole word, chained from the length.
  const auto mix = [](std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
  };
  std::uint64_t print = mix(0x9e3779b97f4a7c15u ^ values.size());
  for (std::size_t at = 0; at < values.size(); at += 8) {
    std::uint64_t word = 0;
    for (std::size_t i = at; i < values.size() && i < at + 8; ++i) {
      // Shifts put the first byte lowest on any machine; a short last word is zero-padded, and the
      // length in the seed tells padding from real zero bytes.
      word |= std::uint64_t{static_cast<unsigned char>(values[i])} << (8 * (i - at));
    }
    print = mix(print ^ mix(word + at));
  }
  return print;
}

}  // namespace bindle::kobo
