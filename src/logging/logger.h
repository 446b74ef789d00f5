// The daemon's structured logger. Each entry becomes one tab-separated line
// written, unbuffered and in one write each, first to the size-rotated file
// <dir>/logs and then to standard error. Loggers are cheap values sharing one
// core; every method is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/secrets.h"

namespace bindle::logging {

// One named value of an entry. The program uses string fields and the error
// field, whose key is always "error".
struct Field {
  std::string key;
  std::string value;
};
Field String(std::string_view key, std::string_view value);
Field Err(const bindle::Error& error);

struct Options {
  // The log file is <dir>/logs; the directory is created on the first write.
  // Required: New refuses an empty one.
  std::string dir;
  // Standard error; -1 leaves that sink out (tests).
  int stderr_fd = 2;
  // The file rotates before a write would pass this many bytes.
  std::uint64_t max_file_bytes = 3 * 1024 * 1024;
  // The wall clock of entry times and backup names; nullptr is the system's
  // clock. Must outlive the logger.
  const base::Clock* clock = nullptr;
  // Credentials to hide in every field value; none when empty.
  std::shared_ptr<const Secrets> secrets = nullptr;
};

class Core;

class Logger {
 public:
  // The caller's file and line are filled in by the compiler at the call site.
  void Info(std::string_view message, std::initializer_list<Field> fields = {},
            const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;
  void Warn(std::string_view message, std::initializer_list<Field> fields = {},
            const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;
  void Error(std::string_view message, std::initializer_list<Field> fields = {},
             const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;

  // A logger that writes through the same sinks under `name`.
  Logger Child(std::string name) const;
  const std::string& name() const { return name_; }

  // Blocks until the background cleanups of old backups started so far have
  // finished (tests).
  void WaitForCleanup() const;

 private:
  friend Result<Logger> New(Options options);
  Logger(std::shared_ptr<Core> core, std::string name) : core_(std::move(core)), name_(std::move(name)) {}

  std::shared_ptr<Core> core_;
  std::string name_;
};

// Builds the root logger. Opens no file. Errors: kInvalidArgument when no
// directory is given.
Result<Logger> New(Options options);

// The newest complete lines of <dir>/logs, at most `max_bytes` of them,
// oldest first; the whole file when it fits. A missing file gives no data and
// no error; a negative count or an empty `dir` is an InvalidArgument error.
// Takes no lock.
Result<std::string> ReadLogFile(std::int64_t max_bytes, const std::string& dir);

}  // namespace bindle::logging
