// Strict decoding of unpadded URL-safe Base64 (RFC 4648, section 5).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bindle::auth {

// The bytes that `text` encodes, or nullopt when it holds "=" or any other
// character outside the alphabet, or a length that leaves one character over
// a multiple of four. CR and LF are skipped; unused low bits of the last
// character may be set.
std::optional<std::string> DecodeBase64Url(std::string_view text);

}  // namespace bindle::auth
