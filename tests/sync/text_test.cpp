#include "sync/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bindle::sync {
namespace {

TEST(NormalizeTextTest, JoinsSingleLineBreaksAndKeepsParagraphs) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a\nb", "a b"},
      {"a\n\nb", "a\n\nb"},
      {"a\n\n\nb", "a\n\n\nb"},
      {"a\r\nb", "a b"},
      {"a\r\n\r\nb", "a\n\nb"},
      {"\n", " "},
      {"", ""},
      {"a\rb", "a\rb"},             // a lone CR passes through
      {"a\r\r\nb", "a\r b"},        // only the CR right before LF goes
      {"  a  \n", "  a   "},        // no trimming, no collapsing
      {"caf\xC3\xA9\nna\xC3\xAFve", "caf\xC3\xA9 na\xC3\xAFve"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeText(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(ReplaceInvalidUtf8Test, ReplacesEachBadByteAndKeepsValidText) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xE2\x82\xAC \xF0\x9F\x93\x96 \xEF\xBF\xBD", "\xE2\x82\xAC \xF0\x9F\x93\x96 \xEF\xBF\xBD"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r + r},                // cut short: each byte on its own
      {"\xC0\xAF", r + r},                // overlong "/"
      {"\xED\xA0\x80", r + r + r},        // surrogate half
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80x", r + "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.out) << testing::PrintToString(c.in);
    // NormalizeText applies the same rule.
    EXPECT_EQ(NormalizeText(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(SplitAuthorsTest, SplitsAtCommaAndAmpersandAndTrims) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"Jane Doe", {"Jane Doe"}},
      {"Jane Doe & John Smith", {"Jane Doe", "John Smith"}},
      {"Doe, Jane", {"Doe", "Jane"}},
      {"A & B, C", {"A", "B", "C"}},
      {"A,,&& B", {"A", "B"}},
      {"\xC2\xA0" "Ana\xC2\xA0,\t\xE3\x80\x80" "Bo \xE2\x80\x83", {"Ana", "Bo"}},  // no-break, ideographic, em spaces
      {"\xE2\x80\x8B" "Zed", {"\xE2\x80\x8B" "Zed"}},  // zero-width space is not white space
      {"&&", {"&&"}},
      {" , & ", {" , & "}},
      {" ", {" "}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitAuthors(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace bindle::sync
