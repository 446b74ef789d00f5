// The exact bytes of the three request bodies: one compact JSON object with
// "query" (the operation's fixed document) and "variables" (keys in byte
// order). Texts are escaped so the body is safe inside HTML as well, and
// bytes that are not valid UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "graphql/client.h"

namespace bindle::graphql {

inline constexpr std::string_view kResolveBookDocument =
    "query ResolveBook($filter: BookFilter!) {\n\t\t\tresolveBook(filter: $filter) {\n\t\t\t\ttitle\n"
    "\t\t\t\tauthors\n\t\t\t}\n\t\t}";
inline constexpr std::string_view kCreateBookDocument =
    "mutation CreateBook(\n\t\t\t$book: BookFilter!\n\t\t\t$annotations: [CreateBookAnnotation]!\n"
    "\t\t\t$attribution: CreateBookAttribution\n\t\t) {\n\t\t\tcreateBook(input: { book: $book, "
    "annotations: $annotations, attribution: $attribution }) {\n\t\t\t\tid\n\t\t\t\ttitle\n\t\t\t}\n\t\t}";
inline constexpr std::string_view kRefreshTokenDocument =
    "mutation RefreshToken($token: String!) {\n\t\t\trefreshToken(token: $token) {\n\t\t\t\taccessToken\n"
    "\t\t\t\trefreshToken\n\t\t\t}\n\t\t}";

// The service expects exactly these documents; a stray edit breaks it.
static_assert(kResolveBookDocument.size() == 106);
static_assert(kCreateBookDocument.size() == 248);
static_assert(kRefreshTokenDocument.size() == 115);

// Where the annotations come from; always "KOBO".
inline constexpr std::string_view kAttributionSource = "KOBO";

std::string ResolveBookBody(const BookFilter& filter);
std::string CreateBookBody(const BookFilter& book, const std::vector<CreateBookAnnotation>& annotations);
std::string RefreshTokenBody(std::string_view refresh_token);

// `text` as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace bindle::graphql
