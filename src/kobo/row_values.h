// A row's column values as one string that is equal for two rows exactly
// when their values are, types included, and the fingerprint of that
// string. A book row read from a page of the library's file and the same
// row as a query gave it are held up against each other this way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bindle::kobo {

// Each appends one column's value to `out`: a type tag, then the value
// (integers and reals as their 8 bytes, text and blobs after their length).
void AppendNullValue(std::string& out);
void AppendIntegerValue(std::string& out, std::int64_t value);
void AppendRealValue(std::string& out, double value);
void AppendTextValue(std::string& out, std::string_view text);
void AppendBlobValue(std::string& out, std::string_view bytes);

// The fingerprint of the values appended: equal values give equal prints,
// and two unequal ones the same print with a chance of about 1 in 2^64, on
// every word size (unlike std::hash, which is 32 bits on the reader).
std::uint64_t PrintOf(std::string_view values);

}  // namespace bindle::kobo
