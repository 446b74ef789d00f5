#include "auth/jwt.h"

#include <chrono>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/base64url.h"

namespace bindle::auth {
namespace {

using json = nlohmann::json;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads the claims payload as a stream of parse events, keeping only "exp" of
// the top-level object, so no document tree is built for a payload of any
// size. A member named "exp" exactly wins over ones that match only when
// letter case is ignored; among equals, the last one counts.
class ExpiryReader final : public nlohmann::json_sax<json> {
 public:
  // The expiry, 0 when absent or null; nullopt when the payload does not fit.
  std::optional<std::int64_t> Result() const {
    if (mismatch_) return std::nullopt;
    return exact_seen_ ? exact_ : folded_;
  }

  bool null() override {
    // A null, at the top or as "exp", leaves the expiry as it was.
    return Scalar(/*fits=*/true, std::nullopt);
  }
  bool boolean(bool) override { return Scalar(false, std::nullopt); }
  bool number_integer(number_integer_t value) override { return Scalar(true, value); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Scalar(false, std::nullopt);
    }
    return Scalar(true, static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(false, std::nullopt); }
  bool string(string_t&) override { return Scalar(false, std::nullopt); }
  bool binary(binary_t&) override { return Scalar(false, std::nullopt); }

  bool start_object(std::size_t) override {
    if (depth_ != 0) OpenCompound();
    ++depth_;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      mismatch_ = true;
    } else {
      OpenCompound();
    }
    ++depth_;
    return true;
  }
  bool end_array() override { return Close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    if (name == "exp") {
      target_ = Target::kExact;
    } else if (EqualsIgnoringCase(name, "exp")) {
      target_ = Target::kFolded;
    } else {
      target_ = Target::kNone;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    mismatch_ = true;
    return false;
  }

 private:
  enum class Target { kNone, kExact, kFolded };

  // A scalar value: the whole payload at depth 0, a member value at depth 1.
  bool Scalar(bool fits_expiry, std::optional<std::int64_t> value) {
    if (depth_ == 0) {
      // Only an object or null can hold the claims.
      if (!(fits_expiry && !value)) mismatch_ = true;
      return true;
    }
    if (depth_ == 1 && target_ != Target::kNone) {
      if (!fits_expiry) {
        mismatch_ = true;
      } else if (value) {
        Assign(*value);
      } else if (target_ == Target::kExact) {
        exact_seen_ = true;
      }
      target_ = Target::kNone;
    }
    return true;
  }

  void Assign(std::int64_t value) {
    if (target_ == Target::kExact) {
      exact_seen_ = true;
      exact_ = value;
    } else {
      folded_ = value;
    }
  }

  // An object or array as a member value: wrong type when it is "exp".
  void OpenCompound() {
    if (depth_ == 1 && target_ != Target::kNone) {
      mismatch_ = true;
      target_ = Target::kNone;
    }
  }

  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Target target_ = Target::kNone;
  bool mismatch_ = false;
  bool exact_seen_ = false;
  std::int64_t exact_ = 0;
  std::int64_t folded_ = 0;
};

std::optional<std::int64_t> ReadExpiry(const std::string& payload) {
  ExpiryReader reader;
  try {
    // Strict: nothing but white space may follow the one value.
    if (!json::sax_parse(payload, &reader, json::input_format_t::json, /*strict=*/true)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return reader.Result();
}

}  // namespace

bool IsTokenExpired(std::string_view token, std::int64_t now_unix_seconds) {
  std::size_t first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return true;
  std::size_t second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return true;
  if (token.find('.', second_dot + 1) != std::string_view::npos) return true;

  std::optional<std::string> payload = DecodeBase64Url(token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!payload) return true;
  std::optional<std::int64_t> exp = ReadExpiry(*payload);
  if (!exp || *exp == 0) return true;

  // now + margin > exp, written so that neither side can overflow.
  if (*exp < std::numeric_limits<std::int64_t>::min() + kExpiryMarginSeconds) return true;
  return now_unix_seconds > *exp - kExpiryMarginSeconds;
}

}  // namespace bindle::auth
