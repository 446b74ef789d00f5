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

}  // namespace

std::string FormatLineTime(std::chrono::system_clock::time_point time) {
  const LocalTime local = ToLocal(time);
  const std::tm& tm = local.tm;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, local.millis);
  const long offset_minutes = tm.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    const long magnitude = std::labs(offset_minutes);
    fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                   magnitude % 60);
  }
  return out;
}

std::string FormatBackupTime(std::chrono::system_clock::time_point time) {
  const LocalTime local = ToLocal(time);
  const std::tm& tm = local.tm;
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, local.millis);
}

}  // namespace bindle::logging
