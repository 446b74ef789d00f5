#include "kobo/row_values.h"

#include <bit>

namespace bindle::kobo {
namespace {

void AppendFixed(std::string& out, char tag, std::uint64_t bits) {
  out.push_back(tag);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((bits >> shift) & 0xff));
}

void AppendSized(std::string& out, char tag, std::string_view bytes) {
  AppendFixed(out, tag, bytes.size());
  out.append(bytes);
}

}  // namespace

void AppendNullValue(std::string& out) { out.push_back('n'); }

void AppendIntegerValue(std::string& out, std::int64_t value) {
  AppendFixed(out, 'i', static_cast<std::uint64_t>(value));
}

void AppendRealValue(std::string& out, double value) { AppendFixed(out, 'r', std::bit_cast<std::uint64_t>(value)); }

void AppendTextValue(std::string& out, std::string_view text) { AppendSized(out, 't', text); }

void AppendBlobValue(std::string& out, std::string_view bytes) { AppendSized(out, 'b', bytes); }

}  // namespace bindle::kobo
