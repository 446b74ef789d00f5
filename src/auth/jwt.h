// Local expiry check of the service's access token (a JSON Web Token). The
// token is only inspected, never verified: a token the service refuses shows
// up as a failed request, not here. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace bindle::auth {

// A token must be refreshed once less than this many seconds of its life remain.
inline constexpr std::int64_t kExpiryMarginSeconds = 300;

// True when `token` must be refreshed at `now_unix_seconds`: when it is not a
// three-part token whose payload is unpadded URL-safe Base64 of a JSON object
// with a whole-number "exp", when "exp" is missing, null or zero, or when
// fewer than kExpiryMarginSeconds remain before it. Every failure counts as
// expired, so the caller tries a refresh.
bool IsTokenExpired(std::string_view token, std::int64_t now_unix_seconds);

}  // namespace bindle::auth
