/*
 * Feeds fixed JSON bodies to the three answer decoders and checks what comes back, with no network
 * involved. A null or absent member decodes to an empty value, while broken JSON or a member of
 * the wrong type gives an error. Messages the service lists under "errors" do not fail the
 * decoding; they come back inside the answer for the caller to judge.
 */
#include "graphql/answer.h"

#include <gtest/gtest.h>

namespace bindle::graphql {
namespace {

// found tells whether the book object itself is there, not whether its members are:
// "resolveBook":{"title":null} gives a book with an empty title, "resolveBook":null gives no book.
// Unknown members such as "extra" and "x" are ignored.
TEST(DecodeResolveBook, NullOrMissingLeavesEmpty) {
  struct Case {
    std::string body;
    bool found;
    std::string title;
    std::vector<std::string> authors;
  };
  const Case cases[] = {
      {R"({"data":{"resolveBook":{"title":"Dune","authors":["F. H."],"extra":1}},"x":[]})", true, "Dune", {"F. H."}},
      {R"({"data":{"resolveBook":{"title":null}}})", true, "", {}},
      {R"({"data":{"resolveBook":{"authors":["a",null]}}})", true, "", {"a", ""}},
      {R"({"data":{"resolveBook":null}})", false, "", {}},
      {R"({"data":{}})", false, "", {}},
      {R"({"data":null})", false, "", {}},
      {R"({})", false, "", {}},
      {R"(null)", false, "", {}},
  };
  for (const Case& c : cases) {
    auto answer = DecodeResolveBook(c.body);
    ASSERT_TRUE(answer) << c.body << ": " << answer.error().Text();
    ASSERT_EQ(answer->book.has_value(), c.found) << c.body;
    // Without a book there is nothing to compare, and reading through the empty optional would be
    // undefined.
    if (c.found) {
      EXPECT_EQ(answer->book->title, c.title);
      EXPECT_EQ(answer->book->authors, c.authors);
    }
  }
}

// The error names the member by its path from the top; array elements appear as [] without their
// index, and the top value, having no name, is called "the answer".
TEST(DecodeAnswer, MemberOfAnotherTypeIsAnError) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"([])", "invalid answer: the answer is array, want object"},
      {R"({"data":"x"})", "invalid answer: \"data\" is string, want object"},
      {R"({"data":{"resolveBook":[]}})", "invalid answer: \"data.resolveBook\" is array, want object"},
      {R"({"data":{"resolveBook":{"title":5}}})", "invalid answer: \"data.resolveBook.title\" is number, want string"},
      {R"({"data":{"resolveBook":{"authors":"a"}}})",
       "invalid answer: \"data.resolveBook.authors\" is string, want array"},
      {R"({"data":{"resolveBook":{"authors":[1]}}})",
       "invalid answer: \"data.resolveBook.authors[]\" is number, want string"},
      {R"({"errors":{}})", "invalid answer: \"errors\" is object, want array"},
      {R"({"errors":[{"message":true}]})", "invalid answer: \"errors[].message\" is boolean, want string"},
  };
  for (const Case& c : cases) {
    auto answer = DecodeResolveBook(c.body);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error().Text(), c.error);
    EXPECT_EQ(answer.error().code(), ErrorCode::kProtocol);
  }
}

TEST(DecodeAnswer, ParseErrorsQuoteNothingOfTheAnswer) {
  // A broken refresh answer must not carry the token into an error text.
  auto answer = DecodeRefreshToken("{\"data\":{\"refreshToken\":{\"accessToken\":\"secret-token\x01\"}}}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text().find("secret"), std::string::npos) << answer.error().Text();
  EXPECT_EQ(answer.error().Text().rfind("invalid JSON: ", 0), 0u) << answer.error().Text();

  // An answer that forges the parser's own "'; expected " wording inside the
  // excerpt must not smuggle the text after it out either.
  std::string forged_body = "{\"data\":{\"createBook\":{\"id\":\"'; expected secret-id";
  // Appended as a char because a NUL inside the literal would end the string there.
  forged_body += '\0';  // an unescaped control character: a parse error
  forged_body += "\",\"title\":1}}}";
  auto forged = DecodeCreateBook(forged_body);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().Text().find("secret"), std::string::npos) << forged.error().Text();

  // The full text is compared here: position and reason stay, but the offending '<' is not quoted.
  auto html = DecodeCreateBook("<html>");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().Text(),
            "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal");
}

TEST(DecodeAnswer, OtherOperations) {
  auto created = DecodeCreateBook(R"({"data":{"createBook":{"id":"b1","title":"Dune"}}})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->book.id, "b1");
  EXPECT_EQ(created->book.title, "Dune");

  auto refreshed = DecodeRefreshToken(R"({"data":{"refreshToken":{"accessToken":"a","refreshToken":null}},"errors":[]})");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->tokens.access_token, "a");
  EXPECT_EQ(refreshed->tokens.refresh_token, "");
  EXPECT_TRUE(refreshed->errors.empty());

  // An answer without "data" still decodes, and the null entry keeps its place as an empty text,
  // so the list has three entries.
  auto errors = DecodeCreateBook(R"({"errors":[{"message":"one"},null,{"message":"three"}]})");
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->errors, (std::vector<std::string>{"one", "", "three"}));
}

}  // namespace
}  // namespace bindle::graphql
