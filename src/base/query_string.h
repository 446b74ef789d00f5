// Reading the keys and values of a URL query or a URL-encoded form: the one
// set of rules the connect link and the web handlers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bindle {

// The value of one hexadecimal digit, or -1 for any other character.
int HexDigitValue(char c);

// Percent-decodes one query key or value, with "+" standing for a space.
// Empty when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> QueryUnescape(std::string_view text);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Decodes "a=1&b=x+y" into its pairs, in order. A pair without "=" has an
// empty value; empty pairs, pairs holding ";" and pairs with a malformed
// percent-escape are dropped.
QueryPairs ParseQueryPairs(std::string_view query);

}  // namespace bindle
