// A small URL-reference parser and the query encoding of HTML forms, enough
// to rebuild the connect link. Pure functions; safe from any thread.
//
// libcurl's URL API (curl_url) is linked but does not fit: it refuses
// relative references ("bindle" gives "/connect?..." here), accepts
// malformed escapes in the path and fragment, lower-cases the scheme and
// drops an empty port, so the links it would give differ from these.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bindle::config {

// The parts of a URL reference, kept as the raw (still escaped) text.
struct UrlReference {
  std::string scheme;                    // without ":"; empty for a relative reference
  std::optional<std::string> authority;  // "user@host:port" after "//"; nullopt without "//"
  std::string path;
  std::optional<std::string> query;      // after "?"
  std::optional<std::string> fragment;   // after "#"
};

// Splits `text` into its parts. nullopt for text holding a control
// character, a malformed percent-escape outside the query, or a port that is
// not a number.
std::optional<UrlReference> ParseUrlReference(std::string_view text);

// The parts joined back; an empty fragment is left out.
std::string FormatUrlReference(const UrlReference& url);

// Keys, each with its values in order of appearance, sorted by byte.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Decodes "a=1&b=2" by ParseQueryPairs' rules, grouping the values by key.
QueryValues ParseQuery(std::string_view query);

// "k=v&k2=v2" with the keys in byte order, each key's values in order.
std::string EncodeQuery(const QueryValues& values);

// Letters, digits and "-_.~" stay, a space becomes "+", every other byte
// becomes "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view text);

}  // namespace bindle::config
