#include "graphql/client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

#include "graphql/request_body.h"
#include "standin/standin.h"

namespace bindle::graphql {
namespace {

using namespace std::chrono_literals;
using standin::Answer;
using standin::StandIn;

// Header names are case-insensitive in HTTP, so they are lowercased before comparing. The set also
// drops order and duplicates.
std::set<std::string> HeaderNames(const standin::Request& request) {
  std::set<std::string> names;
  for (const auto& header : request.headers) {
    std::string name = header.first;
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(name);
  }
  return names;
}

// rfind with position 0 can match at index 0 and nowhere else, so this tests the prefix without
// scanning the rest of the text.
bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { StartStandIn({}); }

  void StartStandIn(standin::Options options) {
    auto started = StandIn::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().Text();
    standin_ = std::move(*started);
  }

  std::unique_ptr<Client> MakeClient(ClientOptions options = {}) {
    return NewClient(standin_->GraphqlURL(), std::move(options));
  }

  // Runs `operation` with fixed arguments; its error, or none on success.
  static std::optional<Error> ErrorOf(Client& client, const std::string& operation) {
    // The three calls return different result types, so a generic lambda reduces each to its
    // error. A name other than the two tested below falls through to RefreshToken.
    const auto error = [](auto result) { return result ? std::nullopt : std::optional<Error>(result.error()); };
    if (operation == "resolveBook") return error(client.ResolveBook("access", BookFilter{"Dune", {}, ""}));
    if (operation == "createBook") return error(client.CreateBook("access", BookFilter{"Dune", {}, ""}, {}));
    return error(client.RefreshToken("refresh"));
  }

  std::unique_ptr<StandIn> standin_;
};

TEST_F(ClientTest, EachOperationSendsItsBodyAndOnlyTheNeededHeaders) {
  auto client = MakeClient();
  BookFilter filter{"Dune", {"Frank Herbert"}, ""};
  std::vector<CreateBookAnnotation> annotations = {{1700000000, "spice", "", "yellow"}};

  auto resolved = client->ResolveBook("access.jwt", filter);
  ASSERT_TRUE(resolved) << resolved.error().Text();
  // The result has two layers: the outer one tells whether the call succeeded, the inner optional
  // whether a book was found.
  ASSERT_TRUE(resolved->has_value());
  EXPECT_EQ((*resolved)->title, "Dune");
  EXPECT_EQ((*resolved)->authors, std::vector<std::string>{"Frank Herbert"});

  auto created = client->CreateBook("access.jwt", filter, annotations);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->id, "book-1");
  EXPECT_EQ(created->title, "Dune");

  auto tokens = client->RefreshToken("refresh.jwt");
  ASSERT_TRUE(tokens) << tokens.error().Text();
  EXPECT_EQ(tokens->access_token, "standin-access-token");
  EXPECT_EQ(tokens->refresh_token, "standin-refresh-token");

  // An empty access token means the request goes out with no Authorization header, as the last row
  // of wants demands.
  auto unauthenticated = client->ResolveBook("", filter);
  ASSERT_TRUE(unauthenticated) << unauthenticated.error().Text();

  struct Want {
    std::string operation, body, authorization;
  };
  // In the order of the four calls above, since requests are matched to rows by index. The bodies
  // come from the request builders, so this test proves that their text is sent unchanged, not
  // that the text itself is right.
  const Want wants[] = {
      {"resolveBook", ResolveBookBody(filter), "Bearer access.jwt"},
      {"createBook", CreateBookBody(filter, annotations), "Bearer access.jwt"},
      {"refreshToken", RefreshTokenBody("refresh.jwt"), ""},
      {"resolveBook", ResolveBookBody(filter), ""},
  };
  std::vector<standin::Request> requests = standin_->Requests();
  // Must stop the test on a mismatch, because the loop indexes wants by the number of requests.
  ASSERT_EQ(requests.size(), std::size(wants));
  for (size_t i = 0; i < requests.size(); ++i) {
    const standin::Request& got = requests[i];
    const Want& want = wants[i];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/graphql");
    EXPECT_EQ(got.operation, want.operation);
    EXPECT_EQ(got.body, want.body) << want.operation;
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(want.body.size()));
    std::set<std::string> expected_names = {"host", "content-type", "content-length"};
    if (!want.authorization.empty()) expected_names.insert("authorization");
    // The exact set is compared, so an extra header fails too, such as the Accept header that
    // libcurl adds by default. It also proves Authorization absent, which the value check below
    // could not tell from an empty header.
    EXPECT_EQ(HeaderNames(got), expected_names) << want.operation << " #" << i;
    EXPECT_EQ(got.Header("Authorization"), want.authorization);
  }
}

// The remote port the server sees identifies the client's connection: equal ports mean that the
// connection was reused.
TEST_F(ClientTest, RequestsShareOneConnectionUntilIdleConnectionsAreClosed) {
  auto client = MakeClient();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->ResolveBook("a", BookFilter{"Dune", {}, ""}));
    ASSERT_TRUE(client->CreateBook("a", BookFilter{"Dune", {}, ""}, {}));
  }
  client->CloseIdleConnections();
  ASSERT_TRUE(client->ResolveBook("a", BookFilter{"Dune", {}, ""}));
  ASSERT_TRUE(client->ResolveBook("a", BookFilter{"Dune", {}, ""}));
  std::vector<standin::Request> requests = standin_->Requests();
  // Three rounds of two calls make requests 0 to 5 on the first connection; the two calls after
  // closing are 6 and 7 on a second one, which is reused in turn.
  ASSERT_EQ(requests.size(), 8u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(requests[i].remote_port, requests[0].remote_port) << i;
  EXPECT_NE(requests[6].remote_port, requests[0].remote_port);
  EXPECT_EQ(requests[7].remote_port, requests[6].remote_port);
}

TEST_F(ClientTest, ConcurrentCallersEachGetAnAnswer) {
  auto client = MakeClient();
  std::vector<std::thread> callers;
  // Atomic because four threads may count at once. The threads just count, and the checks run
  // after the joins, when no caller is still using the client or these locals.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!client->RefreshToken("r")) ++failures;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures, 0);
  // Four threads with five calls each: 20 requests, so none was lost or sent twice.
  EXPECT_EQ(standin_->Requests().size(), 20u);
}

TEST_F(ClientTest, AnswersThatAreNoFailure) {
  auto client = MakeClient();
  standin_->SetAnswer("resolveBook", standin::JsonAnswer(R"({"data":{"resolveBook":null},"errors":[]})"));
  // A null book is a successful "not found", told apart from a failure by the empty optional.
  auto none = client->ResolveBook("a", {});
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  standin_->SetAnswer("createBook", standin::JsonAnswer(R"({"data":{"createBook":null}})"));
  auto created = client->CreateBook("a", {}, {});
  ASSERT_TRUE(created) << created.error().Text();
  // A null createBook also counts as success, so the caller has to look at the id to learn whether
  // a book came back.
  EXPECT_EQ(created->id, "");

  standin_->SetAnswer("refreshToken",
                      standin::JsonAnswer(R"({"data":{"refreshToken":{"accessToken":"new","refreshToken":""}}})"));
  auto tokens = client->RefreshToken("r");
  ASSERT_TRUE(tokens) << tokens.error().Text();
  EXPECT_EQ(tokens->access_token, "new");
  // An empty refresh token is accepted; an empty access token is an error, as FailureTexts shows.
  EXPECT_EQ(tokens->refresh_token, "");
}

TEST_F(ClientTest, FailureTexts) {
  // Longer than the 16384 bytes of body that an error text keeps, so the 502 case shows the cut
  // and the note with the full length of 20000.
  const std::string long_body(20000, 'x');
  Answer redirect = standin::HttpError(307, "moved");
  redirect.headers = {{"Location", standin_->GraphqlURL() + "2"}};
  struct Case {
    std::string operation;
    Answer answer;
    std::string error;
    ErrorCode code;
  };
  // Only a refusal of the credentials is kUnauthenticated: callers tell the
  // user to connect again on that code alone.
  const Case cases[] = {
      {"resolveBook", standin::HttpError(401, R"({"error":"unauthorized"})"),
       R"(graphql http 401: {"error":"unauthorized"})", ErrorCode::kUnauthenticated},
      {"refreshToken", standin::HttpError(403, "no"), "graphql http 403: no", ErrorCode::kUnauthenticated},
      {"createBook", standin::HttpError(500, ""), "graphql http 500: ", ErrorCode::kProtocol},
      {"refreshToken", standin::HttpError(502, long_body),
       "graphql http 502: " + long_body.substr(0, 16384) + " [cut: 20000 bytes in all]", ErrorCode::kProtocol},
      {"resolveBook", redirect, "graphql http 307: moved", ErrorCode::kProtocol},
      {"resolveBook", standin::HtmlPage(),
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal",
       ErrorCode::kProtocol},
      {"createBook", standin::JsonAnswer(R"({"data":{"createBook":{"id":7}}})"),
       R"(invalid answer: "data.createBook.id" is number, want string)", ErrorCode::kProtocol},
      {"resolveBook", standin::JsonAnswer(R"({"data":{"resolveBook":{"title":"x"}},"errors":[{"message":"first"},{"message":"second"}]})"),
       "resolveBook: first", ErrorCode::kProtocol},
      {"createBook", standin::GraphqlErrors({"book rejected", "other"}), "createBook: book rejected",
       ErrorCode::kProtocol},
      {"refreshToken", standin::GraphqlErrors({"token revoked"}), "refreshToken: token revoked",
       ErrorCode::kUnauthenticated},
      {"refreshToken", standin::JsonAnswer(R"({"data":null})"), "empty access token in refresh response",
       ErrorCode::kProtocol},
      {"refreshToken", standin::JsonAnswer(R"({"data":{"refreshToken":{"accessToken":"","refreshToken":"r"}}})"),
       "empty access token in refresh response", ErrorCode::kProtocol},
      {"resolveBook", standin::Truncated(R"({"data":)"),
       "read response: transfer closed with 64 bytes remaining to read", ErrorCode::kNetwork},
  };
  auto client = MakeClient();
  // One client serves all the cases, so a failed call must also leave it usable for the next one.
  for (const Case& c : cases) {
    standin_->SetAnswer(c.operation, c.answer);
    const std::optional<Error> error = ErrorOf(*client, c.operation);
    ASSERT_TRUE(error) << c.error;
    EXPECT_EQ(error->Text(), c.error) << c.operation;
    EXPECT_EQ(error->code(), c.code) << c.error;
  }
  // One request per case: a retry would raise the count just as a followed redirect would.
  EXPECT_EQ(standin_->Requests().size(), std::size(cases)) << "a redirect was followed";
}

// A service that echoes the request, in an error answer or in a GraphQL
// error's message, never gets a token into an error text.
TEST_F(ClientTest, EchoedTokensAreHidden) {
  // Both tokens end in the same digits, so one search finds what is left of either, even if just
  // the start was masked.
  constexpr char kAccess[] = "access-0123456789";
  constexpr char kRefresh[] = "refresh-0123456789";
  // The access token travels in the Authorization header and the refresh token in the body, so
  // echoing both covers all three operations.
  const auto echo_status = [](const standin::Request& request) {
    return standin::HttpError(400, request.Header("Authorization") + " " + request.body);
  };
  const auto echo_message = [](const standin::Request& request) {
    return standin::GraphqlErrors({"refused: " + request.Header("Authorization") + " " + request.body});
  };
  auto client = MakeClient();
  // The two lambdas have different types; wrapping them in Script gives the list a single element
  // type.
  for (const auto& script : {standin::Script(echo_status), standin::Script(echo_message)}) {
    for (const char* operation : {"resolveBook", "createBook", "refreshToken"}) {
      SCOPED_TRACE(operation);
      standin_->SetScript(operation, script);
      // An unexpected success becomes an empty text, which then fails the check for "[redacted]".
      const auto text = [](const auto& result) { return result ? std::string() : result.error().Text(); };
      std::string error;
      if (std::string(operation) == "resolveBook") error = text(client->ResolveBook(kAccess, {"Dune", {}, ""}));
      if (std::string(operation) == "createBook") error = text(client->CreateBook(kAccess, {"Dune", {}, ""}, {}));
      if (std::string(operation) == "refreshToken") error = text(client->RefreshToken(kRefresh));
      // Proves that the echo reached the error text; without it, a client that dropped the message
      // altogether would pass the next check.
      EXPECT_NE(error.find("[redacted]"), std::string::npos) << error;
      EXPECT_EQ(error.find("0123456789"), std::string::npos) << error;
    }
  }
}

TEST_F(ClientTest, TimeLimitCoversWaitingAndReading) {
  struct Case {
    Answer answer;
    // Just the start is compared, as the rest of libcurl's message holds measured times. It tells
    // the phase: "graphql request" before the answer's headers arrived, "read response" while its
    // body was being read.
    std::string prefix;
  };
  const Case cases[] = {
      {standin::SlowHeaders(R"({"data":null})", 60s), "graphql request: Operation timed out after"},
      {standin::Drip(R"({"data":{"resolveBook":null}})", 1s), "read response: Operation timed out after"},
      {standin::Endless(), "read response: Operation timed out after"},
  };
  // The limit is on the whole exchange, not on silence: a server that keeps sending is cut off as
  // well.
  auto client = MakeClient(ClientOptions{.timeout = 300ms, .ca_bundle = ""});
  for (const Case& c : cases) {
    standin_->SetAnswer("resolveBook", c.answer);
    auto result = client->ResolveBook("a", {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(StartsWith(result.error().Text(), c.prefix)) << result.error().Text();
    EXPECT_EQ(result.error().code(), ErrorCode::kNetwork);
  }
}

TEST_F(ClientTest, NoAnswerFromAClosedPort) {
  // Taken before Stop, so that the port is one that was just listening and now refuses
  // connections.
  std::string endpoint = standin_->GraphqlURL();
  standin_->Stop();
  auto result = NewClient(endpoint)->RefreshToken("r");
  ASSERT_FALSE(result);
  EXPECT_TRUE(StartsWith(result.error().Text(), "graphql request: Failed to connect to 127.0.0.1 port"))
      << result.error().Text();
  EXPECT_EQ(result.error().code(), ErrorCode::kNetwork);
}

TEST_F(ClientTest, EnvironmentProxyIsIgnored) {
  // Nothing listens on the discard port; a client that used the proxy fails.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(name, "http://127.0.0.1:9", 1);
  }
  auto result = MakeClient()->RefreshToken("r");
  // Cleared before the assertion, which may leave the test early: the variables belong to the
  // whole process and would reach later tests.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(standin_->Requests().size(), 1u);
}

// Needs no fixture, because the endpoint is rejected before anything is sent. NewClient itself
// reports nothing; the error comes from the first call.
TEST(ClientEndpoint, UnusableEndpointIsTheRequestBuildingError) {
  struct Case {
    std::string endpoint, error;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/graphql", R"(unsupported protocol scheme "ftp")"},
      {"127.0.0.1/graphql", "invalid endpoint URL: "},
      {"", "invalid endpoint URL: "},
      {"http://exa mple/", "invalid endpoint URL: "},
  };
  for (const Case& c : cases) {
    auto result = NewClient(c.endpoint)->ResolveBook("a", {});
    ASSERT_FALSE(result) << c.endpoint;
    EXPECT_TRUE(StartsWith(result.error().Text(), c.error)) << result.error().Text();
    EXPECT_EQ(result.error().code(), ErrorCode::kInvalidArgument);
  }
}

TEST_F(ClientTest, SelfSignedCertificateIsRefused) {
  standin::Options https;
  https.scheme = standin::Scheme::kHttps;
  StartStandIn(https);
  auto refused = MakeClient()->RefreshToken("r");
  ASSERT_FALSE(refused);
  // In the TLS library's words: OpenSSL's in the host build, mbedTLS's in the e-reader's.
  const bool mbedtls = std::string_view(curl_version_info(CURLVERSION_NOW)->ssl_version).starts_with("mbedTLS");
  EXPECT_EQ(refused.error().Text(), mbedtls ? "graphql request: Cert verify failed: BADCERT_NOT_TRUSTED"
                                            : "graphql request: SSL certificate problem: self-signed certificate");
  // The handshake fails before the request is sent, so the refresh token did not leave the client.
  EXPECT_TRUE(standin_->Requests().empty());

  // The same server, trusted on purpose: the refusal was about trust alone.
  auto trusted = MakeClient(ClientOptions{.timeout = 30s, .ca_bundle = standin_->CertificatePath()})->RefreshToken("r");
  ASSERT_TRUE(trusted) << trusted.error().Text();
  // The refused attempt left no request, so the one recorded here is from the trusted call.
  EXPECT_EQ(standin_->Requests().size(), 1u);
}

}  // namespace
}  // namespace bindle::graphql
