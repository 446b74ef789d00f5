/*
 * Pins the exact bytes of the JSON bodies built for three GraphQL operations, and the string
 * escaping on its own. The body tests join a document constant, already in JSON-encoded form, with
 * a hand-written variables object, so a change in whitespace, key order or escaping fails the
 * comparison.
 */
#include "graphql/request_body.h"

#include <gtest/gtest.h>

namespace bindle::graphql {
namespace {

// The documents as they read inside the JSON body.
const std::string kResolveJson =
    R"("query ResolveBook($filter: BookFilter!) {\n\t\t\tresolveBook(filter: $filter) {\n\t\t\t\ttitle\n\t\t\t\tauthors\n\t\t\t}\n\t\t}")";
const std::string kCreateJson =
    R"("mutation CreateBook(\n\t\t\t$book: BookFilter!\n\t\t\t$annotations: [CreateBookAnnotation]!\n\t\t\t$attribution: CreateBookAttribution\n\t\t) {\n\t\t\tcreateBook(input: { book: $book, annotations: $annotations, attribution: $attribution }) {\n\t\t\t\tid\n\t\t\t\ttitle\n\t\t\t}\n\t\t}")";
const std::string kRefreshJson =
    R"("mutation RefreshToken($token: String!) {\n\t\t\trefreshToken(token: $token) {\n\t\t\t\taccessToken\n\t\t\t\trefreshToken\n\t\t\t}\n\t\t}")";

// Sizes count decoded bytes, so a newline or tab is one here but two characters in the raw strings
// above. Reindenting a document changes its size and the tab count.
TEST(RequestBody, DocumentsKeepTheirExactLengths) {
  EXPECT_EQ(kResolveBookDocument.size(), 106u);
  EXPECT_EQ(kCreateBookDocument.size(), 248u);
  EXPECT_EQ(kRefreshTokenDocument.size(), 115u);
  EXPECT_EQ(std::count(kCreateBookDocument.begin(), kCreateBookDocument.end(), '\t'), 27);
}

// An empty title, author list or isbn drops its key, yet "filter" itself stays, as {} when nothing
// is set.
TEST(RequestBody, ResolveBookFilterKeysOnlyWhenSet) {
  struct Case {
    BookFilter filter;
    std::string variables;
  };
  const Case cases[] = {
      {{}, R"({"filter":{}})"},
      {{"Dune", {}, ""}, R"({"filter":{"title":"Dune"}})"},
      {{"", {"A", "B"}, ""}, R"({"filter":{"authors":["A","B"]}})"},
      {{"Dune", {"Frank Herbert"}, "9780441013593"},
       R"({"filter":{"title":"Dune","authors":["Frank Herbert"],"isbn":"9780441013593"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveBookBody(c.filter), R"({"query":)" + kResolveJson + R"(,"variables":)" + c.variables + "}");
  }
}

// Only the top-level keys are sorted: annotations, attribution, book. Inside an annotation the
// order is date, highlight, note, color, and empty strings are written out, unlike in the filter.
TEST(RequestBody, CreateBookWritesVariablesInByteOrder) {
  // 4102444800 is above 2147483647, so a date narrowed to a signed 32-bit integer would fail here.
  std::vector<CreateBookAnnotation> annotations = {
      {1700000000, "first <b> & co", "", "yellow"},
      {4102444800, "after 2038", "a note", ""},
  };
  EXPECT_EQ(CreateBookBody({"Dune", {}, ""}, annotations),
            R"({"query":)" + kCreateJson +
                R"(,"variables":{"annotations":[{"date":1700000000,"highlight":"first \u003cb\u003e \u0026 co","note":"","color":"yellow"},)"
                R"({"date":4102444800,"highlight":"after 2038","note":"a note","color":""}],)"
                R"("attribution":{"source":"KOBO"},"book":{"title":"Dune"}}})");
  // No annotations must give [], not null or a missing key.
  EXPECT_EQ(CreateBookBody({}, {}),
            R"({"query":)" + kCreateJson + R"(,"variables":{"annotations":[],"attribution":{"source":"KOBO"},"book":{}}})");
}

TEST(RequestBody, RefreshTokenCarriesTheTokenInTheBody) {
  EXPECT_EQ(RefreshTokenBody("r.t-1"), R"({"query":)" + kRefreshJson + R"(,"variables":{"token":"r.t-1"}})");
}

TEST(AppendJsonString, Escaping) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"plain and multibyte kept", "caf\xC3\xA9 \xF0\x9F\x93\x96", "\"caf\xC3\xA9 \xF0\x9F\x93\x96\""},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other control bytes", std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"html characters", "<a href=x>&</a>", R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\xE2\x80\xA8z\xE2\x80\xA9", R"("a\u2028z\u2029")"},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence, one per byte", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"overlong form", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid lead then valid text", "\xFFok", R"("\ufffdok")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

}  // namespace
}  // namespace bindle::graphql
