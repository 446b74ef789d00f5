/*
 * Checks that tokens are blanked out of text and error chains before these are shown. The free
 * Redact() is given its secrets with the call, while a Secrets object remembers the pair last
 * passed to Set().
 */
#include "base/secrets.h"

#include <gtest/gtest.h>

namespace bindle {
namespace {

TEST(RedactTest, HidesEveryOccurrenceOfEachSecret) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"nothing secret here", "nothing secret here"},
      {"Bearer access-0123456789", "Bearer [redacted]"},
      {"access-0123456789access-0123456789", "[redacted][redacted]"},
      {"{\"token\":\"refresh-abcdefgh\"} and again refresh-abcdefgh.", "{\"token\":\"[redacted]\"} and again [redacted]."},
      {"access-012345678", "access-012345678"},  // a prefix is no match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Redact(c.text, {"access-0123456789", "refresh-abcdefgh"}), c.want);
  }
}

TEST(RedactTest, ShortAndEmptySecretsAreLeftAlone) {
  // "refresh" has seven characters and is left alone, while the 16 of "refresh-abcdefgh" are
  // hidden above. Replacing such short strings would eat into ordinary words.
  EXPECT_EQ(Redact("a refresh token", {"", "a", "refresh"}), "a refresh token");
}

TEST(RedactTest, AnErrorKeepsItsCodeAndLosesTheSecretsOfItsWholeChain) {
  // The secret sits in the inner error, so hiding it in the outermost message alone would not be
  // enough.
  const Error error = Error::Wrap("refresh token", Error(ErrorCode::kProtocol, "graphql http 400: refresh-abcdefgh"));
  const Error hidden = Redact(error, {"refresh-abcdefgh"});
  EXPECT_EQ(hidden.code(), ErrorCode::kProtocol);
  EXPECT_EQ(hidden.Text(), "refresh token: graphql http 400: [redacted]");
}

TEST(SecretsTest, FollowsTheTokensItIsGiven) {
  Secrets secrets;
  EXPECT_EQ(secrets.Redact("old-access-token"), "old-access-token");
  secrets.Set("old-access-token", "old-refresh-token");
  EXPECT_EQ(secrets.Redact("old-access-token old-refresh-token"), "[redacted] [redacted]");
  // Empty tokens replace the earlier pair, so the old token is no longer hidden.
  secrets.Set("", "");
  EXPECT_EQ(secrets.Redact("old-access-token"), "old-access-token");
}

}  // namespace
}  // namespace bindle
