#include "graphql/client.h"

#include "base/secrets.h"
#include "graphql/answer.h"
#include "graphql/request_body.h"
#include "graphql/transport.h"

namespace bindle::graphql {
namespace {

// A GraphQL error in the answer: the operation's name and the service's
// first message; the other messages and the data are not looked at. The
// message may quote the request, so the tokens it carried are hidden.
Error ServiceError(std::string_view operation, const std::string& first_message,
                   std::initializer_list<std::string_view> tokens, ErrorCode code = ErrorCode::kProtocol) {
  return Error(code, std::string(operation) + ": " + Redact(first_message, tokens));
}

}  // namespace

Client::Client(std::string endpoint, ClientOptions options)
    : transport_(std::make_unique<Transport>(std::move(endpoint), std::move(options))) {}

Client::~Client() = default;

void Client::CloseIdleConnections() { transport_->CloseIdle(); }

Result<std::string> Client::Request(std::string_view access_token, std::string_view body,
                                    std::string_view token_in_body) {
  Result<std::string> answer = transport_->Post(access_token, body);
  // An error answer may echo the request, tokens and all.
  if (!answer) return Redact(answer.error(), {access_token, token_in_body});
  return answer;
}

Result<std::optional<ResolvedBook>> Client::ResolveBook(std::string_view access_token, const BookFilter& filter) {
  ASSIGN_OR_RETURN(std::string body, Request(access_token, ResolveBookBody(filter)));
  ASSIGN_OR_RETURN(ResolveBookAnswer answer, DecodeResolveBook(body));
  if (!answer.errors.empty()) return ServiceError("resolveBook", answer.errors.front(), {access_token});
  return std::move(answer.book);
}

Result<CreatedBook> Client::CreateBook(std::string_view access_token, const BookFilter& filter,
                                       const std::vector<CreateBookAnnotation>& annotations) {
  ASSIGN_OR_RETURN(std::string body, Request(access_token, CreateBookBody(filter, annotations)));
  ASSIGN_OR_RETURN(CreateBookAnswer answer, DecodeCreateBook(body));
  if (!answer.errors.empty()) return ServiceError("createBook", answer.errors.front(), {access_token});
  return std::move(answer.book);
}

Result<TokenPair> Client::RefreshToken(std::string_view refresh_token) {
  // The refresh token travels in the body; the request carries no bearer.
  ASSIGN_OR_RETURN(std::string body, Request("", RefreshTokenBody(refresh_token), refresh_token));
  ASSIGN_OR_RETURN(RefreshTokenAnswer answer, DecodeRefreshToken(body));
  // The service read the request and said no: the refresh token is not
  // accepted, which another try will not change.
  if (!answer.errors.empty()) {
    return ServiceError("refreshToken", answer.errors.front(),
                        {refresh_token, answer.tokens.access_token, answer.tokens.refresh_token},
                        ErrorCode::kUnauthenticated);
  }
  if (answer.tokens.access_token.empty()) {
    return Error(ErrorCode::kProtocol, "empty access token in refresh response");
  }
  return std::move(answer.tokens);
}

std::unique_ptr<Client> NewClient(std::string endpoint, ClientOptions options) {
  return std::make_unique<Client>(std::move(endpoint), std::move(options));
}

}  // namespace bindle::graphql
