// The connect link builder on any base text (it comes from the developer
// page). For a base that is a URL, the link must parse as a URL again and
// carry exactly one "callback" value: the device's callback address.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/url.h"

namespace {
constexpr char kHost[] = "bindle-kobo";
constexpr int kPort = 5626;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view base(reinterpret_cast<const char*>(data), size);
  const std::string link = bindle::config::BuildConnectURL(base, kHost, kPort);
  // Text that is no URL is kept as typed; only its length matters then.
  if (!bindle::config::ParseUrlReference(base)) return 0;
  auto parsed = bindle::config::ParseUrlReference(link);
  if (!parsed || !parsed->query) std::abort();
  const auto values = bindle::config::ParseQuery(*parsed->query);
  const auto callback = values.find("callback");
  if (callback == values.end() || callback->second.size() != 1 ||
      callback->second[0] != bindle::config::CallbackURL(kHost, kPort)) {
    std::abort();
  }
  return 0;
}
