/*
 * Checks IsValidUtf8 around the limits of the encoding: ED 9F BF is U+D7FF and valid, while ED A0
 * 80 would be U+D800, the first surrogate, and is refused.
 */
#include "state/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace bindle::state {
namespace {

TEST(IsValidUtf8, AcceptsWellFormedAndRefusesEveryKindOfMalformedSequence) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // An overlong form spends more bytes than the character needs: C0 AF would decode to 0x2F, "/".
  // The NUL case passes its length, as a plain literal would end at the NUL.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii with NUL", std::string("a\0b", 3), true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes, highest code point", "\xF4\x8F\xBF\xBF", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"stray continuation", "\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"truncated at end", "ab\xE2\x82", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"latin-1 text", "caf\xE9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace bindle::state
