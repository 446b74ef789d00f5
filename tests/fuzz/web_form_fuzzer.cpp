// Query and form parsing as the web handlers see it: a request target, a
// Content-Type and a body, each split off the input at a NUL byte. Every
// value read must come from the query or the body the request carried.
#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/query_string.h"
#include "fuzz_input.h"
#include "web/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bindle::fuzz::Input input(data, size);
  httplib::Request request;
  request.target = std::string(input.Field());
  request.set_header("Content-Type", std::string(input.Field()));
  request.body = std::string(input.Rest());

  for (const auto& [key, value] : bindle::ParseQueryPairs(request.body)) {
    if (key.size() > request.body.size() || value.size() > request.body.size()) std::abort();
  }
  for (const char* key : {"access_token", "refresh_token", "enabled", "connect_url", "api_url"}) {
    const std::string query = bindle::web::QueryValue(request, key);
    const std::string form = bindle::web::FormValue(request, key);
    if (query.size() > request.target.size()) std::abort();
    if (form.size() > request.target.size() + request.body.size()) std::abort();
  }
  return 0;
}
