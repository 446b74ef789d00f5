/*
 * Checks that device codes 0 to 3 map to their four color names, and that 4, 5, -1 and the lowest
 * int32 value give "default".
 */
#include <gtest/gtest.h>

#include <limits>

#include "kobo/reader.h"

namespace bindle::kobo {
namespace {

TEST(MapColor, DeviceCodesToServiceNames) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "yellow"},  {1, "pink"},    {2, "blue"},    {3, "purple"},
      {4, "default"}, {-1, "default"}, {5, "default"}, {std::numeric_limits<std::int32_t>::min(), "default"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(MapColor(code), name) << code;
}

}  // namespace
}  // namespace bindle::kobo
