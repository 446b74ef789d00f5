/*
 * Checks which byte sequences pass as UTF-8 and how the first character of a text is decoded and
 * measured.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace bindle::utf8 {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesEveryKindOfMalformedSequence) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The cases sit on the borders: ED 9F BF is U+D7FF, just before the surrogates, and F4 90 80 80
  // would be U+110000, one past the end. The three overlong cases spell "/" (2F) in two, three and
  // four bytes.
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
    EXPECT_EQ(IsValid(c.text), c.valid) << c.name;
  }
}

TEST(Utf8, DecodesEachSequenceLength) {
  EXPECT_EQ(Decode("A"), U'A');
  // The lead byte gives 2 and the next one 20 hex: 2 shifted left by six, plus 20, is A0.
  EXPECT_EQ(Decode("\xC2\xA0"), U'\u00A0');
  EXPECT_EQ(Decode("\xE2\x80\xA8"), U'\u2028');
  EXPECT_EQ(Decode("\xF0\x9F\x93\x96"), U'\U0001F4D6');
  EXPECT_EQ(SequenceLength("\xF0\x9F\x93\x96rest"), 4u);
  // A loop that steps by this length must check for the end first, or it would stop moving there.
  EXPECT_EQ(SequenceLength(""), 0u);
}

}  // namespace
}  // namespace bindle::utf8
