// The sync engine's text rules on what the e-reader's database may hold:
// highlight text, author strings and creation dates.
//  - NormalizeText and ReplaceInvalidUtf8 give valid UTF-8, and change
//    valid text without line breaks not at all;
//  - SplitAuthors gives no empty name, and no name with a separator unless
//    it is the whole input;
//  - a date that parses falls on the calendar day its text names.
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "sync/text.h"
#include "sync/timestamp.h"

namespace {

void CheckTimestamp(std::string_view text) {
  const std::int64_t seconds = bindle::sync::ParseTimestamp(text);
  if (seconds == 0) return;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) std::abort();
  char day[32];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  if (text.substr(0, 10) != day) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = bindle::utf8::IsValid(text);

  const std::string normal = bindle::sync::NormalizeText(text);
  if (!bindle::utf8::IsValid(normal)) std::abort();
  if (valid && text.find_first_of("\r\n") == std::string_view::npos && normal != text) std::abort();

  const std::string replaced = bindle::sync::ReplaceInvalidUtf8(text);
  if (!bindle::utf8::IsValid(replaced) || (valid && replaced != text)) std::abort();

  const auto names = bindle::sync::SplitAuthors(text);
  for (const std::string& name : names) {
    if (name.empty()) std::abort();
    if (name != text && name.find_first_of(",&") != std::string::npos) std::abort();
  }
  if (!text.empty() && names.empty()) std::abort();

  CheckTimestamp(text);
  return 0;
}
