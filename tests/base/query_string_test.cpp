#include "base/query_string.h"

#include <gtest/gtest.h>

namespace bindle {
namespace {

TEST(ParseQueryPairsTest, DecodesAndDropsBadPairs) {
  struct Case {
    const char* query;
    QueryPairs want;
  } cases[] = {
      {"", {}},
      {"a=1&b=x+y%21", {{"a", "1"}, {"b", "x y!"}}},
      {"flag&=v&&k=", {{"flag", ""}, {"", "v"}, {"k", ""}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},          // a pair with ";" is dropped
      {"a=%zz&b=%4&c=%41", {{"c", "A"}}},     // malformed escapes dropped
      {"k=a=b", {{"k", "a=b"}}},              // the first "=" splits
      {"k=1&k=2", {{"k", "1"}, {"k", "2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseQueryPairs(c.query), c.want) << c.query;
}

}  // namespace
}  // namespace bindle
