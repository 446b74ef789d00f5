/*
 * Replaces known credentials in text with a fixed marker. Secrets keeps the current token pair
 * under one mutex, so readers see both tokens from the same Set.
 */
#include "base/secrets.h"

namespace bindle {
namespace {

constexpr std::size_t kShortestSecret = 8;

void ReplaceAll(std::string& text, std::string_view secret) {
  // This also stops an empty secret, which find would match at every position without end.
  if (secret.size() < kShortestSecret) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kRedacted);
    // Resumes after the marker's 10 characters (sizeof also counts the NUL); otherwise a secret
    // such as "redacted" would match inside it forever.
    at += sizeof kRedacted - 1;
  }
}

}  // namespace

std::string Redact(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) ReplaceAll(out, secret);
  return out;
}

Error Redact(const Error& error, std::initializer_list<std::string_view> secrets) {
  // Text() flattens the chain first, so secrets in wrapped causes are covered too.
  return Error(error.code(), Redact(error.Text(), secrets));
}

void Secrets::Set(std::string_view access_token, std::string_view refresh_token) {
  MutexLock lock(mu_);
  access_ = access_token;
  refresh_ = refresh_token;
}

bool Secrets::AppearIn(std::string_view text) const {
  MutexLock lock(mu_);
  for (std::string_view secret : {std::string_view(access_), std::string_view(refresh_)}) {
    if (secret.size() >= kShortestSecret && text.find(secret) != std::string_view::npos) return true;
  }
  return false;
}

std::string Secrets::Redact(std::string_view text) const {
  MutexLock lock(mu_);
  return bindle::Redact(text, {access_, refresh_});
}

}  // namespace bindle
