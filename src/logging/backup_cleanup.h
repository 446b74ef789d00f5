// Deletes log backups beyond the newest one, on a background thread so a
// rotation never waits for the directory scan.
#pragma once

#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"

namespace bindle::logging {

// Lists `dir` and deletes every backup of the log file (a non-directory whose
// name parses as a backup name) except the one with the newest time in its
// name. Other files are left alone. Returns the first failure, if any, after
// trying every deletion.
Status RemoveOldBackups(const std::string& dir);

// Runs RemoveOldBackups(dir) off the caller's thread. At most one worker
// thread exists at a time: requests made while it runs make it scan once
// more, and it ends when there is nothing left to do. The destructor waits.
class BackgroundCleanup {
 public:
  explicit BackgroundCleanup(std::string dir) : dir_(std::move(dir)) {}
  ~BackgroundCleanup();
  BackgroundCleanup(const BackgroundCleanup&) = delete;
  BackgroundCleanup& operator=(const BackgroundCleanup&) = delete;

  void Request() EXCLUDES(mu_);
  // Blocks until the cleanups requested so far have run.
  void Wait() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  const std::string dir_;
  Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  bool again_ GUARDED_BY(mu_) = false;
  std::thread worker_ GUARDED_BY(mu_);
};

}  // namespace bindle::logging
