// Builds access tokens for tests: unpadded URL-safe Base64 parts.
#pragma once

#include <string>
#include <string_view>

namespace bindle::auth::testutil {

inline std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

// A token whose payload is `payload`, with a plausible header and signature.
inline std::string TokenWith(std::string_view payload) {
  return Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url(payload) + ".c2lnbmF0dXJl";
}

inline std::string TokenExpiringAt(long long exp) { return TokenWith(R"({"sub":"u1","exp":)" + std::to_string(exp) + "}"); }

}  // namespace bindle::auth::testutil
