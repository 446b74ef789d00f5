// The client of the service's GraphQL API: resolve a book, create a book with
// its annotations, trade the refresh token for new tokens. Every operation
// is one POST of a JSON document to the fixed endpoint; nothing is cached,
// retried or logged, and no token the request carried ever appears in an
// error text, even when the service echoes it.
//
// Thread-safe. Keeps the connection open between requests, so the requests
// of one sync pass share one TCP connection (and one TLS handshake).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bindle::graphql {

class Transport;

// A book as the service should find it. Empty fields are left out.
struct BookFilter {
  std::string title;
  std::vector<std::string> authors;
  std::string isbn;
};

// One highlight. `date` is Unix seconds, 64 bits wide so that dates past
// 2038 survive on the 32-bit device as well.
struct CreateBookAnnotation {
  std::int64_t date = 0;
  std::string highlight, note, color;
};

struct ResolvedBook {
  std::string title;
  std::vector<std::string> authors;
};

struct CreatedBook {
  std::string id, title;
};

struct TokenPair {
  std::string access_token, refresh_token;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{0};      // overall limit per request; zero: none
  std::string ca_bundle;                     // empty: the system's trusted roots
  // The kernel's blocking random device, read once before the first request
  // so that no TLS key is drawn before its pool is seeded; empty: not waited
  // for.
  std::string random_device = {};
};

class Client {
 public:
  explicit Client(std::string endpoint, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // nullopt when the service found no book. An empty `access_token` sends
  // no Authorization header.
  Result<std::optional<ResolvedBook>> ResolveBook(std::string_view access_token, const BookFilter& filter);
  // The created book's id and title; both empty when the service sent none.
  Result<CreatedBook> CreateBook(std::string_view access_token, const BookFilter& filter,
                                 const std::vector<CreateBookAnnotation>& annotations);
  // The new pair; fails with "empty access token in refresh response" when
  // the answer holds no access token, and with kUnauthenticated when the
  // service refuses the refresh token (a GraphQL error, or HTTP 401 or 403:
  // every operation gives that code for those two). Sends no Authorization
  // header.
  Result<TokenPair> RefreshToken(std::string_view refresh_token);

  // Closes the connection kept for the next request, with its TLS state and
  // parsed trusted roots (about 1 MB). For the end of a sync pass: the next
  // one is minutes away, when the service will have closed it anyway.
  void CloseIdleConnections();

 private:
  // Posts `body`; the answer's body when the status is 200. The error text
  // never holds `access_token` or `token_in_body`.
  Result<std::string> Request(std::string_view access_token, std::string_view body,
                              std::string_view token_in_body = {});

  std::unique_ptr<Transport> transport_;
};

std::unique_ptr<Client> NewClient(std::string endpoint, ClientOptions options = {});

}  // namespace bindle::graphql
