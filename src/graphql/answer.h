// Decoding of the service's answers. Unknown keys are ignored, a missing or
// null member leaves its field empty, and a member of another type is an
// error. Error texts never quote the answer, which may hold tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "graphql/client.h"

namespace bindle::graphql {

struct ResolveBookAnswer {
  std::vector<std::string> errors;  // the "message" of each GraphQL error
  std::optional<ResolvedBook> book;
};

struct CreateBookAnswer {
  std::vector<std::string> errors;
  CreatedBook book;
};

struct RefreshTokenAnswer {
  std::vector<std::string> errors;
  TokenPair tokens;
};

Result<ResolveBookAnswer> DecodeResolveBook(std::string_view body);
Result<CreateBookAnswer> DecodeCreateBook(std::string_view body);
Result<RefreshTokenAnswer> DecodeRefreshToken(std::string_view body);

}  // namespace bindle::graphql
