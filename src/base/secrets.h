// Keeping credentials out of text that leaves the process: log lines,
// standard error, web pages. A service that echoes a request back (an error
// page quoting it) would otherwise carry the tokens into the log, which the
// unauthenticated log page shows to anyone on the network.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace bindle {

// What stands in a text where a secret was.
inline constexpr char kRedacted[] = "[redacted]";

// `text` with every occurrence of each secret replaced by kRedacted. Secrets
// shorter than 8 bytes are left alone: they are no credentials, and hiding
// them would blank out ordinary words.
std::string Redact(std::string_view text, std::initializer_list<std::string_view> secrets);

// `error` with its whole text redacted; its code stays, the chain becomes one
// message.
Error Redact(const Error& error, std::initializer_list<std::string_view> secrets);

// The credentials currently stored, shared by the store that changes them and
// the logger that hides them. Thread-safe.
class Secrets {
 public:
  void Set(std::string_view access_token, std::string_view refresh_token) EXCLUDES(mu_);
  std::string Redact(std::string_view text) const EXCLUDES(mu_);
  // Whether Redact would change `text`.
  bool AppearIn(std::string_view text) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::string access_ GUARDED_BY(mu_);
  std::string refresh_ GUARDED_BY(mu_);
};

}  // namespace bindle
