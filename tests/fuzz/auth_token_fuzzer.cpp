// The access token's expiry check on any token text and any clock reading
// (the first eight input bytes). Being expired must be monotonic in time: a
// token that must be refreshed now must still be refreshed a second later.
// UndefinedBehaviorSanitizer watches the arithmetic near the int64 limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "auth/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::int64_t now;
  std::memcpy(&now, data, sizeof now);
  const std::string_view token(reinterpret_cast<const char*>(data + 8), size - 8);
  const bool expired = bindle::auth::IsTokenExpired(token, now);
  if (now < std::numeric_limits<std::int64_t>::max() && expired && !bindle::auth::IsTokenExpired(token, now + 1)) {
    std::abort();
  }
  (void)bindle::auth::IsTokenExpired(token, std::numeric_limits<std::int64_t>::min());
  (void)bindle::auth::IsTokenExpired(token, std::numeric_limits<std::int64_t>::max());
  return 0;
}
