#include "sync/timestamp.h"

#include <cstddef>

namespace bindle::sync {
namespace {

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeapYear(y)) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A cursor over the text that reads fixed-width numbers and literals.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool PeekDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  // Exactly `width` digits, as a number.
  bool Number(std::size_t width, int& out) {
    out = 0;
    for (std::size_t k = 0; k < width; ++k) {
      if (!PeekDigit()) return false;
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Accepted: YYYY-MM-DD, then one or more spaces or one "T", then h:mm:ss or
// hh:mm:ss, then optionally "." or "," and one or more digits, then, only
// after "T", optionally "Z". Every field is checked against its range.
std::int64_t ParseTimestamp(std::string_view text) {
  if (text.empty()) return 0;
  Scanner in(text);
  int year, month, day, hour, minute, second;
  if (!in.Number(4, year) || !in.Take('-') || !in.Number(2, month) || !in.Take('-') || !in.Number(2, day)) return 0;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return 0;

  const bool t_separator = in.Take('T');
  if (!t_separator) {
    if (!in.Take(' ')) return 0;
    while (in.Take(' ')) {
    }
  }
  if (!in.Number(1, hour)) return 0;
  if (in.PeekDigit()) {
    int second_digit;
    (void)in.Number(1, second_digit);
    hour = hour * 10 + second_digit;
  }
  if (hour > 23 || !in.Take(':') || !in.Number(2, minute) || minute > 59 || !in.Take(':') || !in.Number(2, second) ||
      second > 59) {
    return 0;
  }
  if (in.Take('.') || in.Take(',')) {
    if (!in.PeekDigit()) return 0;
    while (in.PeekDigit()) {
      int ignored;
      (void)in.Number(1, ignored);
    }
  }
  if (t_separator) (void)in.Take('Z');
  if (!in.AtEnd()) return 0;

  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace bindle::sync
