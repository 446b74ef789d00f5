/*
 * Splits a URL reference into raw parts, joins such parts again, and converts between query text
 * and a sorted map of decoded values. Parsing cuts the text down step by step, and what is left at
 * the end is the path. The split and the join move escaped text unchanged; decoding and encoding
 * happen only in the query functions.
 */
#include "config/url.h"

#include "base/query_string.h"

namespace bindle::config {
namespace {

// Takes an unsigned char because bytes of UTF-8 text are negative where char is signed and would
// then compare below 0x20.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool HasValidEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // For "%4" i + 2 equals the size 2, so the cut-off escape is refused before its digits are
    // read.
    if (i + 2 >= text.size()) return false;
    if (HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// A scheme is a letter followed by letters, digits, "+", "-" or "." and
// ends at the first ":"; anything else before a ":" makes the text a path.
size_t SchemeLength(std::string_view text) {
  // 0 stands for "no scheme": "a1:b" gives 2, while "1a:b", ":b" and "a/b:c" give 0.
  if (text.empty() || !IsAsciiLetter(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// The port after the host (and after "]" for an IPv6 literal) must be digits.
bool HasValidPort(std::string_view authority) {
  // The last "@" ends the user part, so the colon in "user:x@host" is not taken for the port's.
  size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  size_t search_from = 0;
  if (!host_port.empty() && host_port[0] == '[') {
    size_t close = host_port.find(']');
    if (close == std::string_view::npos) return false;
    // Skips the colons inside the brackets: in "[::1]:80" the "]" is at 4, so the search starts at
    // 5 and finds the port's colon.
    search_from = close + 1;
    if (search_from < host_port.size() && host_port[search_from] != ':') return false;
  }
  size_t colon = host_port.find(':', search_from);
  if (colon == std::string_view::npos) return true;
  // An empty port passes, since "host:" leaves no character to check.
  for (char c : host_port.substr(colon + 1)) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<UrlReference> ParseUrlReference(std::string_view text) {
  for (char c : text) {
    if (IsControl(static_cast<unsigned char>(c))) return std::nullopt;
  }
  UrlReference url;
  std::string_view rest = text;

  // The fragment must go first, because a "?" after "#" belongs to it: "a#b?c" has the fragment
  // "b?c" and no query. Cutting the query next keeps its ":" and "/" away from the scheme and
  // authority searches.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (size_t scheme = SchemeLength(rest); scheme > 0) {
    url.scheme = std::string(rest.substr(0, scheme));
    rest = rest.substr(scheme + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    // Without a "/" slash is npos and the authority takes all that is left; otherwise the path
    // keeps its leading "/".
    std::string_view authority = rest.substr(0, slash);
    if (!HasValidPort(authority)) return std::nullopt;
    url.authority = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  url.path = std::string(rest);

  if (!HasValidEscapes(url.authority.value_or("")) || !HasValidEscapes(url.path) ||
      !HasValidEscapes(url.fragment.value_or(""))) {
    return std::nullopt;
  }
  return url;
}

std::string FormatUrlReference(const UrlReference& url) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.authority) out += "//" + *url.authority;
  out += url.path;
  // A query that is present but empty still writes its "?", unlike an empty fragment.
  if (url.query) out += "?" + *url.query;
  if (url.fragment && !url.fragment->empty()) out += "#" + *url.fragment;
  return out;
}

QueryValues ParseQuery(std::string_view query) {
  QueryValues values;
  // A repeated key appends to its list, so "a=1&b=2&a=3" is encoded again as "a=1&a=3&b=2".
  for (auto& [key, value] : ParseQueryPairs(query)) values[std::move(key)].push_back(std::move(value));
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      // Each pair writes at least "=", so `out` is empty only before the first pair.
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    // The shift below needs the unsigned value, as a negative char would index outside kHex; 0xC3
    // gives "%C3".
    auto byte = static_cast<unsigned char>(c);
    if (IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

}  // namespace bindle::config
