#include "logging/local_time.h"

#include <fmt/format.h>

#include <ctime>
#include <cstdlib>

namespace bindle::logging {
namespace {

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime ToLocal(std::chrono::system_clock::time_point time) {
  using std::chrono::floor;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // floor, not truncation toward zero, so times before 1970 keep 0..999 ms.
  const auto since_epoch = time.time_since_epoch();
  const auto whole_seconds = floor<seconds>(since_epoch);
  LocalTime local;
  local.millis = static_cast<int>(floor<milliseconds>(since_epoch - whole_seconds).count());
  const std::time_t t = static_cast<std::time_t>(whole_seconds.count());
  localtime_r(&t, &local.tm);
  return local;
}

// Writes `value` (0 <= value < 10^width) as `width` decimal digits.
char* PutDigits(char* out, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

std::string FormatLineTime(std::chrono::system_clock::time_point time) {
  const LocalTime local = ToLocal(time);
  const std::tm& tm = local.tm;
  // Every line starts with this: written digit by digit rather than through
  // a format string, which cost more than the rest of the line. A system
  // clock time lies within years 1677 to 2262, and a zone's offset within a
  // day, so every field fits its width.
  char text[32];
  char* p = PutDigits(text, tm.tm_year + 1900L, 4);
  *p++ = '-';
  p = PutDigits(p, tm.tm_mon + 1, 2);
  *p++ = '-';
  p = PutDigits(p, tm.tm_mday, 2);
  *p++ = 'T';
  p = PutDigits(p, tm.tm_hour, 2);
  *p++ = ':';
  p = PutDigits(p, tm.tm_min, 2);
  *p++ = ':';
  p = PutDigits(p, tm.tm_sec, 2);
  *p++ = '.';
  p = PutDigits(p, local.millis, 3);
  const long offset_minutes = tm.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    *p++ = 'Z';
  } else {
    const long magnitude = std::labs(offset_minutes);
    *p++ = offset_minutes < 0 ? '-' : '+';
    p = PutDigits(p, magnitude / 60, 2);
    p = PutDigits(p, magnitude % 60, 2);
  }
  return std::string(text, p);
}

std::string FormatBackupTime(std::chrono::system_clock::time_point time) {
  const LocalTime local = ToLocal(time);
  const std::tm& tm = local.tm;
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, local.millis);
}

}  // namespace bindle::logging
