// Result<T>: a value or an Error, and the macros that pass errors up in one
// statement. Never call .value() on a Result: it throws.
#pragma once

#include <tl/expected.hpp>

#include <utility>

#include "base/error.h"

namespace bindle {

// tl::expected with [[nodiscard]] on the type, so no result is dropped.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result(tl::expected<T, Error> other) : tl::expected<T, Error>(std::move(other)) {}  // NOLINT
  Result(Error error) : tl::expected<T, Error>(tl::unexpect, std::move(error)) {}     // NOLINT
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

}  // namespace bindle

#define BINDLE_CONCAT_INNER(a, b) a##b
#define BINDLE_CONCAT(a, b) BINDLE_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                     \
  do {                                                            \
    auto bindle_status_ = (expr);                                 \
    if (!bindle_status_) return std::move(bindle_status_).error(); \
  } while (false)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(BINDLE_CONCAT(bindle_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)       \
  auto tmp = (expr);                                \
  if (!tmp) return std::move(tmp).error();          \
  lhs = std::move(*tmp)
