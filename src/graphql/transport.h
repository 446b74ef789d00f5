// One HTTP POST to the endpoint over libcurl: the overall time limit, full
// certificate and host name checks, HTTP/1.1, no proxy, no redirects, and
// only the headers the service needs. Keeps its connection for the next
// request. Thread-safe: concurrent requests each get a handle of their own.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "graphql/client.h"

namespace bindle::graphql {

class Transport {
 public:
  Transport(std::string endpoint, ClientOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The answer's body when its status is 200. Errors: the endpoint's own
  // (unusable URL), "graphql request: ..." when no answer came, "read
  // response: ..." when the body broke off or passed 4 MiB (reading stops
  // there), "graphql http <status>: <body>" quoting at most 16 KiB of it.
  Result<std::string> Post(std::string_view bearer_token, std::string_view body) EXCLUDES(mu_);
  // Closes the kept handles and their connections; requests in flight keep
  // theirs. The next request connects anew.
  void CloseIdle() EXCLUDES(mu_);

 private:
  // An idle handle, whose cached connection the next request reuses, or a
  // new one. The lock is held only to take or return a handle.
  CURL* Acquire() EXCLUDES(mu_);
  void Release(CURL* handle) EXCLUDES(mu_);

  const std::string endpoint_;
  const ClientOptions options_;
  std::optional<Error> endpoint_error_;  // set when the endpoint is unusable

  Mutex mu_;
  std::vector<CURL*> idle_ GUARDED_BY(mu_);
};

}  // namespace bindle::graphql
