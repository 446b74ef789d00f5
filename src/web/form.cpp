/*
 * Finds one named value in a request, first in the body where its type allows, then in the raw
 * URL. Lookups keep "absent" apart from "empty" until the last step, where absence becomes an
 * empty string.
 */
#include "web/form.h"

#include <optional>

#include "base/query_string.h"

namespace bindle::web {
namespace {

std::optional<std::string> First(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(const httplib::Request& request) {
  // "Multipart/Form-Data ; boundary=x" is cut at the semicolon, trimmed and lower-cased to
  // "multipart/form-data", so the exact comparisons in FormValue match.
  std::string type = request.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  std::size_t start = type.find_first_not_of(" \t");
  type = start == std::string::npos ? std::string() : type.substr(start);
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return type;
}

// Borrows from `request.target`: "/list?a=1#top" gives "a=1", and a target without '?' gives an
// empty view.
std::string_view QueryOf(const httplib::Request& request) {
  std::string_view target = request.target;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  return query.substr(0, query.find('#'));
}

}  // namespace

std::string QueryValue(const httplib::Request& request, std::string_view key) {
  return First(ParseQueryPairs(QueryOf(request)), key).value_or(std::string());
}

std::string FormValue(const httplib::Request& request, std::string_view key) {
  const std::string type = MediaType(request);
  if (type == "application/x-www-form-urlencoded") {
    // A field sent with an empty value still counts as found, so the query string cannot override
    // it.
    if (auto value = First(ParseQueryPairs(request.body), key)) return *value;
  } else if (type == "multipart/form-data") {
    auto [begin, end] = request.files.equal_range(std::string(key));
    for (auto it = begin; it != end; ++it) {
      // An empty filename marks an ordinary field; parts that carry one are passed over.
      if (it->second.filename.empty()) return it->second.content;
    }
  }
  return QueryValue(request, key);
}

}  // namespace bindle::web
