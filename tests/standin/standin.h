// A stand-in for the Bindle service, for tests and the demo: an HTTP (or
// HTTPS, with a throw-away self-signed certificate) server on loopback that
// answers the three GraphQL operations from a script, records every request
// it handles, and serves the connect page. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace bindle::standin {

// How an answer's body goes out.
enum class Delivery {
  kWhole,      // after `delay`, all at once
  kDrip,       // status line at once, then one byte per `delay`
  kEndless,    // status line at once, then white space every `delay`, forever
  kTruncated,  // announces a longer body than it sends, then closes
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Delivery delivery = Delivery::kWhole;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;  // extra, such as "Location"
};

Answer JsonAnswer(std::string body);
Answer GraphqlErrors(const std::vector<std::string>& messages);
Answer HttpError(int status, std::string body);
Answer HtmlPage();  // a proxy's error page, with status 200
Answer SlowHeaders(std::string body, std::chrono::milliseconds delay);
Answer Drip(std::string body, std::chrono::milliseconds per_byte);
Answer Endless();
Answer Truncated(std::string body);

// One request as it arrived.
struct Request {
  std::string method, path;
  std::string target;  // the path with its query, as the client sent it
  std::string operation;  // "resolveBook", "createBook", "refreshToken"; empty otherwise
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // one value per TCP connection

  // The first header of that name (any case), or "" .
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

using Script = std::function<Answer(const Request&)>;

enum class Scheme { kHttp, kHttps };

struct Options {
  Scheme scheme = Scheme::kHttp;
  // The address it listens on: the machine's own unless a test puts it
  // across a network (the device's loopback down, say).
  std::string host = "127.0.0.1";
  int port = 0;
  // Handed out by the connect page and by the default refreshToken answer.
  std::string access_token = "standin-access-token";
  std::string refresh_token = "standin-refresh-token";
  // When set, the connect page sends the browser back to this host instead of
  // the callback's own (port and path kept): a browser on a desktop cannot
  // resolve the device's name, but reaches the daemon as "localhost".
  std::string callback_host;
  // resolveBook finds a book (the filter's title and authors echoed) unless off.
  bool resolve_books = true;
  // When set, each request is appended to this file as one JSON line.
  std::string record_path;
  // Requests() keeps every request; a long-running program turns this off.
  bool keep_requests = true;
  int keep_alive_seconds = 2;
  // Requests one connection may carry before the stand-in closes it.
  int keep_alive_max_requests = 1000;
  // When set, every operation without a script of its own gets this answer,
  // from the very first request on.
  std::optional<Answer> answer_for_all;
};

// What the stand-in has seen since it started: enough to tell whether a
// client reuses its connection, and how long the stand-in itself took.
struct TrafficStats {
  long connections = 0;     // TCP connections accepted
  long tls_handshakes = 0;  // full or resumed TLS handshakes completed (HTTPS only)
  long tls_resumed = 0;     // of those, resumed sessions
  long requests = 0;        // GraphQL requests answered
  long request_bytes = 0;   // their bodies
  long response_bytes = 0;  // the answers' bodies
  double handling_seconds = 0;  // inside the GraphQL handler, summed
};

class StandIn {
 public:
  // Binds 127.0.0.1 (port 0 picks a free one) and serves on its own thread.
  static Result<std::unique_ptr<StandIn>> Start(Options options = {});
  ~StandIn();  // Stop()
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Ends slow and endless answers and waits for the server thread.
  void Stop();

  int port() const;
  std::string BaseURL() const;     // "http://127.0.0.1:<port>" or "https://localhost:<port>"
  std::string GraphqlURL() const;  // BaseURL() + "/graphql"
  // HTTPS only: the certificate in PEM, so a test can trust it on purpose.
  std::string CertificatePath() const;

  // Answers `operation` with `answer` (or `script`) from now on.
  void SetAnswer(const std::string& operation, Answer answer);
  void SetScript(const std::string& operation, Script script);

  std::vector<Request> Requests() const;
  TrafficStats Stats() const;

  class Impl;

 private:
  explicit StandIn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bindle::standin
