// The log file sink: appends lines to <dir>/logs, opened lazily by the first
// line, and moves it aside to logs-<local time> before a line would make it
// pass `max_bytes`. Only the newest backup is kept, by a background cleanup.
// Anything but a regular file at the log's name is refused, never waited on.
// Thread safe: one lock serialises writes and rotations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "logging/backup_cleanup.h"

namespace bindle::logging {

class RotatingFile {
 public:
  // `clock` names the backups; it must outlive the file.
  RotatingFile(std::string dir, std::uint64_t max_bytes, const base::Clock& clock);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `line` in one write, rotating first when needed. A line longer
  // than max_bytes is refused; a failed rotation loses this line and the next
  // call tries again.
  Status Write(std::string_view line) EXCLUDES(mu_);

  // Blocks until the backup cleanups started so far have finished.
  void WaitForCleanup() { cleanup_.Wait(); }

 private:
  Status OpenExistingOrNew(std::size_t line_size) REQUIRES(mu_);
  Status Rotate() REQUIRES(mu_);
  void Close() REQUIRES(mu_);

  const std::string dir_;
  const std::string path_;
  const std::uint64_t max_bytes_;
  const base::Clock& clock_;
  BackgroundCleanup cleanup_;

  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::uint64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace bindle::logging
