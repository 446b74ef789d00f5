// Decoding of the keys and values of a URL query or a URL-encoded form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bindle {

// The value of one hexadecimal digit, or -1 for any other character.
int HexDigitValue(char c);

// Percent-decodes one query key or value, with "+" standing for a space.
// Empty when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace bindle
