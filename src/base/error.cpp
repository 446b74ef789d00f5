/*
 * Builds errors and renders them: Wrap links a cause beneath a new message, and Text follows those
 * links from the outermost inwards.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace bindle {

Error Error::Wrap(std::string_view context, Error cause) {
  // The code is read here, before the next line moves the cause away.
  Error wrapped(cause.code(), std::string(context));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

std::string Error::Text() const {
  std::string text = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    text += ": ";
    text += e->message();
  }
  return text;
}

Error ErrnoError(std::string_view context, int err) {
  ErrorCode code = ErrorCode::kIo;
  // An errno other than these three stays kIo.
  if (err == ENOENT) code = ErrorCode::kNotFound;
  if (err == EACCES || err == EPERM) code = ErrorCode::kPermissionDenied;
  std::string message(context);
  message += ": ";
  message += std::strerror(err);
  return Error(code, std::move(message));
}

}  // namespace bindle
