/*
 * Checks against a fixed clock when an access token counts as expired, and how unpadded URL-safe
 * Base64 decodes. TokenWith() makes a JSON payload the middle part of a three-part token, and the
 * table pairs such tokens with the expected verdict. A token that cannot be read counts as
 * expired, so a case that expects true may rest on a parse failure as well as on the time.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/base64url.h"
#include "auth/make_token.h"

namespace bindle::auth {
namespace {

// Handed to IsTokenExpired() as the current time, so the verdicts do not depend on the day the
// tests run.
constexpr std::int64_t kNow = 1'700'000'000;

using testutil::Base64Url;
using testutil::TokenWith;

// ExpIn(300) carries an exp of 1700000300, the earliest still accepted at kNow; with 299 the token
// already counts as expired.
std::string ExpIn(std::int64_t seconds) { return TokenWith(R"({"exp":)" + std::to_string(kNow + seconds) + "}"); }

struct Case {
  // Becomes the end of the generated test's name, so it must be unique and hold just letters,
  // digits and underscores.
  const char* name;
  std::string token;
  bool expired;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class IsTokenExpiredTest : public testing::TestWithParam<Case> {};

TEST_P(IsTokenExpiredTest, Decides) { EXPECT_EQ(IsTokenExpired(GetParam().token, kNow), GetParam().expired); }

const std::string kFuture = R"({"sub":"u1","exp":)" + std::to_string(kNow + 3600) + "}";

// The one_char_over case fills the payload to a multiple of three bytes: kFuture has 29, so one
// space makes 30, which encode to 40 characters, and the added "A" is a 41st whose six bits cannot
// fill a byte. In the exponent case 2e9 lies after kNow, yet it is refused because exp must be
// written as a plain integer. For int64_min, exp minus kNow would overflow, so the comparison must
// hold without that subtraction.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsTokenExpiredTest,
    testing::Values(
        Case{"good", TokenWith(kFuture), false},
        Case{"exactly_margin_plus_one", ExpIn(301), false},
        Case{"exactly_margin", ExpIn(300), false},
        Case{"under_margin", ExpIn(299), true},
        Case{"past", ExpIn(-10), true},
        Case{"negative", TokenWith(R"({"exp":-5})"), true},
        // Structure: exactly two dots, empty parts allowed.
        Case{"empty", "", true},
        Case{"one_part", Base64Url(kFuture), true},
        Case{"two_parts", "h." + Base64Url(kFuture), true},
        Case{"four_parts", TokenWith(kFuture) + ".x", true},
        Case{"empty_header_and_signature", "." + Base64Url(kFuture) + ".", false},
        Case{"garbage_header", "%%%." + Base64Url(kFuture) + ".!!", false},
        // Encoding of the payload.
        Case{"padded", "h." + Base64Url(kFuture + " ") + "=.s", true},
        Case{"standard_alphabet", "h." + Base64Url(kFuture) + "+.s", true},
        Case{"crlf_skipped", "h." + Base64Url(kFuture).insert(4, "\r\n").insert(10, "\n") + ".s", false},
        Case{"one_char_over", "h." + Base64Url(kFuture + std::string(2 - (kFuture.size() + 2) % 3, ' ')) + "A.s", true},
        // JSON reading.
        Case{"not_json", TokenWith("exp"), true},
        Case{"trailing_garbage", TokenWith(kFuture + "x"), true},
        Case{"trailing_white_space", TokenWith(kFuture + " \r\n\t"), false},
        Case{"two_values", TokenWith(kFuture + kFuture), true},
        Case{"exp_zero", TokenWith(R"({"exp":0})"), true},
        Case{"empty_object", TokenWith("{}"), true},
        Case{"null_payload", TokenWith("null"), true},
        Case{"null_exp", TokenWith(R"({"exp":null})"), true},
        Case{"array_payload", TokenWith("[1]"), true},
        Case{"number_payload", TokenWith(std::to_string(kNow + 3600)), true},
        Case{"fraction", TokenWith(R"({"exp":)" + std::to_string(kNow + 3600) + ".5}"), true},
        Case{"exponent", TokenWith(R"({"exp":2e9})"), true},
        Case{"string_exp", TokenWith(R"({"exp":")" + std::to_string(kNow + 3600) + R"("})"), true},
        Case{"object_exp", TokenWith(R"({"exp":{"v":1}})"), true},
        Case{"int64_max", TokenWith(R"({"exp":9223372036854775807})"), false},
        Case{"above_int64", TokenWith(R"({"exp":9223372036854775808})"), true},
        Case{"int64_min", TokenWith(R"({"exp":-9223372036854775808})"), true},
        // Member name matching.
        Case{"upper_case_name", TokenWith(R"({"EXP":)" + std::to_string(kNow + 3600) + "}"), false},
        Case{"exact_wins_over_folded", TokenWith(R"({"exp":5,"Exp":)" + std::to_string(kNow + 3600) + "}"), true},
        Case{"exact_wins_whatever_the_order", TokenWith(R"({"Exp":5,"exp":)" + std::to_string(kNow + 3600) + "}"), false},
        Case{"nested_exp_ignored", TokenWith(R"({"a":{"exp":)" + std::to_string(kNow + 3600) + "}}"), true},
        Case{"other_members_of_any_type", TokenWith(R"({"a":[1,{"b":null}],"s":"x","exp":)" + std::to_string(kNow + 3600) + "}"), false}),
    [](const testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

TEST(DecodeBase64UrlTest, IgnoresUnusedLowBitsOfTheLastCharacter) {
  // "QQ" and "QR" both carry the single byte 'A'.
  EXPECT_EQ(DecodeBase64Url("QQ"), "A");
  // "R" is 17 and "Q" is 16, so the texts differ just in the last four of their 12 bits, which lie
  // beyond the one whole byte.
  EXPECT_EQ(DecodeBase64Url("QR"), "A");
  EXPECT_EQ(DecodeBase64Url(""), "");
  // The values 62, 63 and 60 give 18 bits: fb, ff and two spare zeros.
  EXPECT_EQ(DecodeBase64Url("-_8"), "\xfb\xff");
  EXPECT_EQ(DecodeBase64Url("QQ=="), std::nullopt);
}

}  // namespace
}  // namespace bindle::auth
