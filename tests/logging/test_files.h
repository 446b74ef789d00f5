// The shared file helpers under the names the logging tests use, and a fixed
// local zone and time.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>

#include "support/files.h"
#include "support/temp_dir.h"

namespace bindle::logging::testing {

using support::ModeOf;
using support::ReadFile;
using support::TempDir;
using support::WriteFile;

// Sets the process's local zone, e.g. "UTC0" or "<+01>-1" (one hour east).
inline void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// 2024-05-01T10:00:00.123 UTC.
inline std::chrono::system_clock::time_point FixedTime() {
  using namespace std::chrono;
  return sys_days{year{2024} / May / 1} + hours{10} + milliseconds{123};
}

}  // namespace bindle::logging::testing
