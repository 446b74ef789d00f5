// The one error value of the daemon: a code callers may branch on, this
// level's message, and the cause it wraps. Text() reads "context: cause".
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace bindle {

enum class ErrorCode {
  kUnknown,
  kInvalidArgument,  // bad input: unparsable text, invalid UTF-8
  kNotFound,
  kIo,               // file system
  kBusy,             // another process holds the resource; the same call may succeed later
  kNetwork,          // transport: connect, TLS, time-outs
  kProtocol,         // a peer answered, but not as agreed
  kCorruption,       // stored data that does not decode
  kPermissionDenied,
  kUnauthenticated,  // the service refused the credentials sent to it
};

class Error {
 public:
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  // Wraps `cause` under `context`; the result keeps the cause's code.
  static Error Wrap(std::string_view context, Error cause);

  ErrorCode code() const { return code_; }
  // This level's own message, without the cause.
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // "message: cause text", down the whole chain.
  std::string Text() const;

 private:
  ErrorCode code_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// An Io error for a failed system call: "context: strerror(err)". The code
// becomes kNotFound or kPermissionDenied where errno says so.
Error ErrnoError(std::string_view context, int err);

}  // namespace bindle
