// The daemon's structured logger. Each entry becomes one tab-separated line
// written first to the size-rotated file <dir>/logs and then to standard
// error, in one write each, before the call returns; only a thread that holds
// its lines (HoldLines) has its INFO lines gathered into fewer writes.
// Loggers are cheap values sharing one core; every method is safe to call
// from any thread.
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
  // Lines held by HoldLines go out once they reach this many bytes, or once
  // the oldest of them is this old when the next one comes.
  std::size_t held_bytes = 32 * 1024;
  std::chrono::steady_clock::duration held_time = std::chrono::seconds(1);
};

class Core;

// While it lives, the INFO lines its thread logs are gathered and written
// together (see Logger::HoldLines). Ending it writes what is held.
class LineHold {
 public:
  LineHold() = default;
  ~LineHold();
  LineHold(LineHold&& other) noexcept : core_(std::move(other.core_)) {}
  LineHold& operator=(LineHold&&) = delete;
  LineHold(const LineHold&) = delete;
  LineHold& operator=(const LineHold&) = delete;

 private:
  friend class Logger;
  explicit LineHold(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

class Logger {
 public:
  // The caller's file and line are filled in by the compiler at the call site.
  void Info(std::string_view message, std::initializer_list<Field> fields = {},
            const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;
  void Warn(std::string_view message, std::initializer_list<Field> fields = {},
            const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;
  void Error(std::string_view message, std::initializer_list<Field> fields = {},
             const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;

  // Gathers the calling thread's INFO lines, of any logger of the tree, into
  // one write per sink: for a sync pass's two lines a book. They go out,
  // in order, when the hold ends, when they reach `held_bytes`, when the
  // oldest is `held_time` old as the next comes, and ahead of any WARN or
  // ERROR line or any line of another thread, which are never held. A
  // kill -9 loses at most the INFO lines held at that moment. One thread
  // holds at a time: a second hold, while one lives, holds nothing.
  LineHold HoldLines() const;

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
